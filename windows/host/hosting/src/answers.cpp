// The person's answers, request_shown, the outcome callback and the steps run inside the engine's lock.
#include "quil/host/hosting/hosting.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/worker_state.h"

namespace quil::host {
namespace {

constexpr const char* kUnavailable = "host-unavailable";

// One locked step with its result: the step is taken out when it runs, so it runs at most once;
// a result never written means the engine did not run it.
struct StepSlot {
  std::optional<LockedStep> step;
  Endpoint* ep = nullptr;
  std::optional<tl::expected<json::Value, std::string>> result;
};

void bridge_run_locked_step(void* arg) {
  auto* slot = static_cast<StepSlot*>(arg);
  if (!slot->step) return;
  LockedStep step = std::move(*slot->step);
  slot->step.reset();
  slot->result = step(slot->ep);
}

bool has(const std::vector<std::string>& perms, std::string_view p) {
  return std::find(perms.begin(), perms.end(), p) != perms.end();
}

}  // namespace

tl::expected<json::Value, std::string> bridge_run_locked(WorkerState& w, HostEngine* engine, LockedStep step) {
  StepSlot slot;
  slot.step = std::move(step);
  slot.ep = w.engine_ops->endpoint(engine);
  if (w.engine_ops->with_lock(slot.ep, bridge_run_locked_step, &slot) != 0 || !slot.result)
    return tl::unexpected(std::string(kUnavailable));
  return std::move(*slot.result);
}

json::Value answer_result_event(const std::string& command_id, uint64_t connection_generation, const std::string& req,
                                const AnswerOutcome& outcome) {
  json::Value r;
  r.set("t", "answer_result");
  r.set("command_id", command_id);
  r.set("connection_generation", connection_generation);
  r.set("req", req);
  r.set("code", static_cast<int64_t>(outcome.code));
  r.set("session_epoch", std::to_string(outcome.epoch));
  return r;
}

AnswerOutcome bridge_answer(WorkerState& w, const std::string& req, bool accept, const std::vector<std::string>& perms,
                            std::optional<bool> remember, std::optional<std::string> viewer_name) {
  std::lock_guard answering(w.answer_lock);
  auto borrow = w.engine_gate.borrow();
  uint64_t id;
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    const PendingRequest* p = pending_find_by_req(b, req);
    if (!p) return AnswerOutcome{KVX_OUTCOME_NO_SUCH_REQUEST, 0, 0};
    if (p->id != b.pending.front().id) return AnswerOutcome{KVX_OUTCOME_NOT_OLDEST, p->id, 0};
    id = p->id;
    b.answer_event = p->event;
    b.answer_perms = perms;
    b.answer_remember = remember;
    b.answer_viewer_name = accept ? std::move(viewer_name) : std::nullopt;
  }
  AnswerOutcome outcome{KVX_OUTCOME_NO_SUCH_REQUEST, id, 0};
  if (borrow) {
    const bool input = has(perms, "input");
    // Files follow the clipboard right: a "files" permission alone grants neither.
    const bool clipboard = has(perms, "clipboard");
    RequestOutcome out{};
    const int code = w.engine_ops->answer(borrow->engine(), id, accept ? 1 : 0, input ? 1 : 0, clipboard ? 1 : 0,
                                          clipboard ? 1 : 0, &out);
    if (code != static_cast<int>(out.outcome) || out.request_id != id ||
        (accept && code == KVX_OUTCOME_ACCEPTED && out.session_id == 0))
      outcome = AnswerOutcome{KVX_OUTCOME_FAILED, id, 0};
    else
      outcome = AnswerOutcome{code, id, out.session_id};
  }
  return outcome;
}

tl::expected<json::Value, std::string> bridge_request_shown(WorkerState& w, const std::string& req,
                                                           const std::string& worker_generation,
                                                           uint64_t pipe_generation, uint64_t received_us) {
  auto borrow = w.engine_gate.borrow();
  if (!borrow) return tl::unexpected(std::string(kUnavailable));
  const EngineOps& ops = *w.engine_ops;
  return bridge_run_locked(w, borrow->engine(), [&](Endpoint* ep) -> tl::expected<json::Value, std::string> {
    auto gone = [] { return tl::unexpected(std::string("request-gone")); };
    if (worker_generation != w.worker_generation || w.presence_generation.load() != pipe_generation ||
        w.outbox.current_generation() != pipe_generation)
      return gone();
    uint64_t id;
    {
      std::lock_guard g(w.bridge_lock);
      const BridgeState& b = w.bridge;
      const json::Value* head_req = b.pending.empty() ? nullptr : b.pending.front().event.find("req");
      if (!head_req || !head_req->is_string() || head_req->as_string() != req)
        return tl::unexpected(std::string("request-not-head"));
      id = b.pending.front().id;
    }
    RequestEntry record{};
    if (ops.request_by_key(ep, id, &record) < 0 || record.confirmed_us != received_us) return gone();
    const int shown = ops.accept_head_request(ep, id, &record);
    if (shown == 0) return tl::unexpected(std::string("host-shown-unsupported"));
    if (shown != 2) return gone();
    const uint64_t deadline = deadline_wall_ms(record.deadline_us, clock_now_us(), wall_now_ms());
    std::lock_guard g(w.bridge_lock);
    pending_set_awaiting(w.bridge, id, false, deadline);
    auto head = pending_head_event(w.bridge);
    if (!head) return gone();
    return std::move(*head);
  });
}

void bridge_incoming_gone(void* user, uint64_t request_id, uint32_t outcome) {
  auto* w = static_cast<WorkerState*>(user);
  if (!w) return;
  std::optional<std::string> req;
  std::optional<json::Value> head;
  {
    std::lock_guard g(w->bridge_lock);
    BridgeState& b = w->bridge;
    for (const auto& p : b.pending) {
      if (p.id != request_id) continue;
      if (const json::Value* r = p.event.find("req"); r && r->is_string()) req = r->as_string();
      break;
    }
    b.pending_floor = std::max(b.pending_floor, request_id);
    const bool was_head = !b.pending.empty() && b.pending.front().id == request_id;
    pending_remove(b, request_id);
    if (was_head) bridge_publish_head(b);
    head = pending_head_event(b);
  }
  if (req) {
    json::Value gone;
    gone.set("t", "incoming_gone");
    gone.set("req", *req);
    gone.set("reason", gone_reason(outcome));
    bridge_send_event(*w, gone);
  }
  if (head) bridge_send_event(*w, *head);
  bridge_send_status(*w);
}

}  // namespace quil::host
