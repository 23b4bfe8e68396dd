#include "quil/host/hosting/engine_ops.h"

namespace quil::host {

const EngineOps& engine_ops_real() {
  static const EngineOps ops{
      host_start_default,
      host_stop,
      host_stop_threads,
      host_endpoint,
      host_answer_request,
      host_request_info,
      host_list_requests,
      host_end_session,
      host_set_accept_requests,
      host_set_agent_allowed,
      host_set_input_allowed,
      host_set_clipboard_allowed,
      ep_with_lock,
      ep_public_key,
      ep_has_password,
      ep_request_by_key,
      ep_accept_head_request,
      ep_set_request_hold,
      ep_set_address_keys,
      ep_set_blocked_keys,
      sess_current_id,
      sess_end_if_current,
      sess_pair_material,
      sess_send_control,
  };
  return ops;
}

}  // namespace quil::host
