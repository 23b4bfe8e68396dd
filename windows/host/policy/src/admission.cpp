// The viewer check behind the engine's admission callback (engine thread, possibly inside the
// engine's lock): it reads the policy under the bridge lock and answers the engine.
#include "quil/records/host/access_records.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/policy/policy.h"
#include "quil/host/worker_state.h"

namespace quil::host {

int bridge_admission_check(WorkerState& w, const RequestInfo& request) {
  std::optional<std::string> host_key;
  {
    std::lock_guard g(w.host_key_lock);
    host_key = w.host_key_hex;
  }
  ViewerDecision decision;
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    b.auto_grant.reset();
    ViewerCheckState st;
    st.activated = b.activated && w.regular_grants_enabled && !w.assistance_in_force.load();
    st.owner = b.policy_account ? &*b.policy_account : nullptr;
    st.host_key = host_key ? &*host_key : nullptr;
    st.grants = b.device_policy ? &*b.device_policy : nullptr;
    st.ticket_keys = b.ticket_keys;
    st.account_blocks = b.account_blocks ? &*b.account_blocks : nullptr;
    st.blocked_keys = b.account_blocked_keys;
    st.permanent_id = b.permanent_id;
    st.now = wall_now_s();
    decision = device_policy_check_viewer(st, request);
    if (std::holds_alternative<ViewerBlocked>(decision)) return -1;
    // A returning pair is let in without asking (the engine leaves that rule to its app): the viewer
    // dialled one of its pair's current addresses, which only the pair's secret gives, with the very
    // key the pair was stored for.
    if (std::holds_alternative<ViewerUndecided>(decision)) return returning_pair(b, request, st.now) ? 1 : 0;
  }
  const auto& granted = std::get<ViewerGranted>(decision);
  auto borrow = w.engine_gate.borrow();
  if (!borrow) return -1;
  w.engine_ops->set_input_allowed(borrow->engine(), granted.rights.input ? 1 : 0);
  w.engine_ops->set_clipboard_allowed(borrow->engine(), granted.rights.clipboard || granted.rights.files ? 1 : 0);
  std::lock_guard g(w.bridge_lock);
  w.bridge.auto_grant = AutoGrant{request, device_rights_names(granted.rights), granted.account};
  return 1;
}

}  // namespace quil::host
