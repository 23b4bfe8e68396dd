#pragma once
// The engine functions the worker's hosting code calls, as one table. The worker runs on the real
// engine (engine_ops_real); the tests put in a table of their own that plays an engine in-process,
// so that a failed start, a stop that cannot finish or an inconsistent answer can be staged.
//
// Every call but `start` goes to an engine lent by the engine calls gate (engine_gate.h).
#include <cstdint>

#include "korvex/engine.h"
#include "korvex/host.h"

namespace quil::host {

struct EngineOps {
  HostEngine* (*start)(const HostConfig*, const EngineCallbacks*, AdmitFn, void*, HostEngine**);
  int (*stop)(HostEngine*);
  int (*stop_threads)(HostEngine*, int only_if_idle);
  Endpoint* (*endpoint)(HostEngine*);
  int (*answer)(HostEngine*, uint64_t id, int accept, int input, int clipboard, int files, RequestOutcome* out);
  int (*request_info)(HostEngine*, RequestInfo* out);
  int (*list_requests)(HostEngine*, RequestEntry* out, int capacity);
  void (*end_session)(HostEngine*);
  void (*set_accept_requests)(HostEngine*, int);
  void (*set_agent_allowed)(HostEngine*, int);
  void (*set_input_allowed)(HostEngine*, int);
  void (*set_clipboard_allowed)(HostEngine*, int);
  int (*with_lock)(Endpoint*, void (*fn)(void*), void* arg);
  int (*public_key)(Endpoint*, uint8_t out[32]);
  int (*has_password)(Endpoint*);
  int (*request_by_key)(Endpoint*, uint64_t id, RequestEntry* out);
  int (*accept_head_request)(Endpoint*, uint64_t id, RequestEntry* out);
  void (*set_request_hold)(Endpoint*, int);
  int (*set_address_keys)(Endpoint*, int rotating, const uint8_t* keys, int count);
  int (*set_blocked_keys)(Endpoint*, const uint8_t* keys, int count);
  uint64_t (*current_session)(Endpoint*);
  int (*end_session_if_current)(Endpoint*, uint64_t id);
  int (*pair_material)(Endpoint*, uint8_t pair_key[32], uint8_t peer_key[32]);
  void (*send_control)(Endpoint*, const char* name, const char* value);
};

const EngineOps& engine_ops_real();

}  // namespace quil::host
