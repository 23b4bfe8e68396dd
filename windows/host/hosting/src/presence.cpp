// The app's presence: which pipe connection shows requests, and the engine's hold of requests for it.
#include "quil/host/hosting/hosting.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/worker_state.h"

namespace quil::host {

tl::expected<json::Value, std::string> request_hold_step(WorkerState& w, Endpoint* ep, bool present,
                                                         uint64_t pipe_generation) {
  const EngineOps& ops = *w.engine_ops;
  uint64_t holder = 0;
  if (present) {
    if (w.temporary || w.outbox.current_generation() != pipe_generation)
      return tl::unexpected(std::string("request-gone"));
    holder = pipe_generation;
  } else if (w.presence_generation.load() != pipe_generation) {
    return json::Value(json::Object{});  // a newer connection holds
  }
  w.presence_generation.exchange(holder);
  ops.set_request_hold(ep, present ? 1 : 0);
  std::vector<uint64_t> ids;
  {
    std::lock_guard g(w.bridge_lock);
    for (const auto& p : w.bridge.pending) ids.push_back(p.id);
  }
  for (uint64_t id : ids) {
    RequestEntry record{};
    const int state = ops.request_by_key(ep, id, &record);
    if (state < 0) continue;
    const uint64_t deadline = deadline_wall_ms(record.deadline_us, clock_now_us(), wall_now_ms());
    std::lock_guard g(w.bridge_lock);
    pending_set_awaiting(w.bridge, id, state == 1, deadline);
  }
  return json::Value(json::Object{});
}

void bridge_app_presence(WorkerState& w, uint64_t pipe_generation, bool present) {
  if (present) {
    if (pipe_generation != w.outbox.current_generation() || w.temporary) return;
    w.shown_generation.exchange(pipe_generation);
  } else {
    uint64_t expected = pipe_generation;
    w.shown_generation.compare_exchange_strong(expected, 0);
  }
  auto borrow = w.engine_gate.borrow();
  if (!borrow) return;  // "host-unavailable", discarded
  (void)bridge_run_locked(w, borrow->engine(), [&](Endpoint* ep) {
    return request_hold_step(w, ep, present, pipe_generation);
  });
}

}  // namespace quil::host
