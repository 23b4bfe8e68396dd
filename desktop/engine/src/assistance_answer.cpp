#include "quil/desktop/engine/assistance_answer.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "quil/account/assistance_calls.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/assistance_report.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/incoming.h"
#include "quil/desktop/engine/run_awaited.h"
#include "quil/records/host/access_records.h"

namespace quil::desktop {
namespace {

using Expected = tl::expected<void, std::string>;

tl::unexpected<std::string> fail(std::string_view text) { return tl::unexpected(std::string(text)); }

// The worker's "session_epoch": decimal digits (a leading "+" allowed) that fit in 64 bits.
std::optional<uint64_t> epoch_of(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return host::plus_decimal_u64(v->as_string());
}

// The worker's "code": an integer in the signed 64-bit range.
std::optional<int64_t> code_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_u64());
  return std::nullopt;
}

// What the worker answered, as the answer's result.
Expected answer_reply(const tl::expected<AssistanceReply, std::string>& reply, std::string_view req, bool accept) {
  if (!reply) return tl::unexpected(reply.error());
  if (reply->error) return tl::unexpected(host::gate_error_code(reply->error));
  if (!reply->data || !reply->data->is_object()) return fail(kAssistanceStale);
  const json::Value& d = *reply->data;
  const std::optional<int64_t> code = code_of(d.find("code"));
  const std::optional<uint64_t> epoch = epoch_of(d.find("session_epoch"));
  const json::Value* r = d.find("req");
  const std::string answered = r && r->is_string() ? r->as_string() : std::string();
  if (!code || !epoch || answered != req) return fail(kAssistanceStale);
  if (auto word = link_answer_error(AnswerResult{std::string(), reply->connection_generation, answered, *code, *epoch},
                                    accept))
    return tl::unexpected(*word);
  return {};
}

// Waits until the pill has renewed the indicator lease within 6 s, then `alive`; `still_on` ends the
// wait early with its error. A little over 5 s without a renewal: "assistance-indicator-unavailable".
template <class StillOn, class Alive>
Expected indicator_wait_then(AssistanceRecord& r, StillOn still_on, Alive alive) {
  const uint64_t start = mono_us();
  for (;;) {
    if (auto on = still_on(); !on) return on;
    if (assistance_indicator_lease_fresh(r)) return alive();
    if (mono_us() - start > kIndicatorWaitMs * 1000) return fail("assistance-indicator-unavailable");
    wait_by_clock(kIndicatorPollMs);
  }
}

// The worker's road: the worker hears of the fresh pill with its window.
Expected indicator_wait(AssistanceApp& app, AssistanceRecord& r, ServicePreparation& prep) {
  return indicator_wait_then(
      r, [&] { return assistance_ensure_current(app.engine, r); },
      [&] { return assistance_indicator_renew(app, prep); });
}

// The report asked for with a decline: sent once, its failure the answer's although the helper was
// declined.
Expected report_after_decline(AssistanceApp& app, AssistanceRecord& r, const std::optional<AnswerBlock>& block) {
  if (!block || !block->report) return {};
  if (!app.server) return fail("assistance-unavailable");
  auto reported = assistance_report_upload(*app.server, r, block->claimed, "");
  if (!reported) return tl::unexpected(reported.error());
  return {};
}

uint64_t unix_now_s() { return wall_us() / 1'000'000; }

// The request's answering time is still running: deadline_at (ms) after now (an overflow fails).
bool deadline_ahead(const IncomingRequest& copy) {
  uint64_t now_ms = 0;
  if (__builtin_mul_overflow(unix_now_s(), uint64_t{1000}, &now_ms)) return false;
  return copy.deadline_at && *copy.deadline_at > now_ms;
}

// The head of the in-process queue is still the copied request, on the host that serves `r`.
bool head_still(Engine& engine, const std::shared_ptr<AssistanceRecord>& r, const IncomingRequest& copy) {
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    if (!slot || !slot->state || slot->state->assistance != r) return false;
    std::lock_guard lock(slot->state->lock);
    const std::vector<IncomingRequest>& queue = slot->state->main.queue;
    return !queue.empty() && queue.front().req == copy.req && queue.front().number == copy.number &&
           incoming_head_unchanged(queue.front(), copy.info);
  });
}

// What the in-process road needs before the helper may be let in: the claim, the account server's
// approval, the pill on screen and confirmed. Any failure is the answer's (the caller stops the session).
tl::expected<HelperAdmission, std::string> in_process_admission(AssistanceApp& app, AssistanceRecord& r,
                                                                 const IncomingRequest& copy,
                                                                 const std::vector<std::string>& perms) {
  std::optional<host::Claim> claim = r.guest_claim.with([](auto& c) { return c; });
  if (!claim) return fail("assistance-not-claimed");
  if (claim->viewer_key != request_viewer_key(copy.info) || !gate_matches_claimed_now(r.gate, copy.info, copy.ticket) ||
      !deadline_ahead(copy))
    return fail(kAssistanceStale);
  if (!app.server) return fail("assistance-unavailable");
  auto approved = app.server->approve(r.receiver, *claim);
  if (!approved) return tl::unexpected(approved.error());
  if (!deadline_ahead(copy)) return fail("request-expired");
  if (!app.windows) return fail("assistance-indicator-unavailable");
  // The device as the request shows it: the engine's name field up to its NUL, made valid UTF-8.
  const json::Value* shown_device = copy.request.find("viewer_device");
  const std::string device = shown_device && shown_device->is_string() ? shown_device->as_string() : std::string();
  if (auto shown = app.windows->session_pill_show(
          assistance_pill_payload(copy.ticket->name, device, perms_has_input(perms), r.id));
      !shown)
    return tl::unexpected(shown.error());
  const auto still_on = [&]() -> Expected {
    const uint8_t s = host::gate_state(r.gate);
    if (s >= static_cast<uint8_t>(host::GateState::Closing) || app.engine.assistance_stopping.load())
      return fail("assistance-cancelled");
    return {};
  };
  if (auto alive = indicator_wait_then(r, still_on, [] { return Expected{}; }); !alive) return tl::unexpected(alive.error());
  const host::Claim& c = approved->claim;
  return HelperAdmission{host::GateClaim{c.claim_id, c.helper_email, c.viewer_key},
                         static_cast<uint64_t>(std::max<int64_t>(approved->approved_at, 0))};
}

}  // namespace

json::Value assistance_pill_payload(std::string_view name, std::string_view device, bool control,
                                    std::string_view assistance_id) {
  json::Value p = json::Object{};
  p.set("name", name);
  p.set("device", device);
  p.set("since", native_now_rfc3339());
  p.set("control", control);
  p.set("assistanceId", assistance_id);
  p.set("connecting", true);
  return p;
}

tl::expected<void, std::string> assistance_indicator_renew(AssistanceApp& app, ServicePreparation& prep) {
  std::shared_ptr<ServiceLease> lease = prep.service_lease.with([](auto& l) { return l; });
  if (!lease) return fail(kAssistanceStale);
  std::optional<uint64_t> handle;
  if (app.windows && app.windows->window_visible("pill")) handle = app.windows->window_handle("pill");
  if (!handle) return fail("assistance-indicator-unavailable");
  if (!prep.link || !lease->owned || !prep.link->is_current(lease->connection_generation)) return fail(kAssistanceStale);
  lease->indicator.store(*handle);
  return service_assistance_heartbeat(*prep.link, *lease);
}

tl::expected<void, std::string> service_assistance_answer(AssistanceApp& app, std::string_view req,
                                                          const std::vector<std::string>& perms, bool accept,
                                                          AssistanceRecord& r, const PendingRequestEntry& entry,
                                                          ServicePreparation& prep) {
  std::optional<account::VerifiedAdmission> admission;
  if (accept) {
    std::optional<host::Claim> claim = r.guest_claim.with([](auto& c) { return c; });
    if (!claim) return fail("assistance-not-claimed");
    if (!app.server) return fail("assistance-unavailable");
    auto approved = app.server->approve(r.receiver, *claim);
    if (!approved) return tl::unexpected(approved.error());
    admission = std::move(*approved);
    if (auto current = assistance_ensure_current(app.engine, r); !current) return current;
    if (!app.windows) return fail("assistance-indicator-unavailable");
    if (auto shown = app.windows->session_pill_show(
            assistance_pill_payload(entry.helper_email, claim->helper_device_name, perms_has_input(perms), r.id));
        !shown)
      return shown;
    if (auto alive = indicator_wait(app, r, prep); !alive) return alive;
  }

  if (auto current = assistance_ensure_current(app.engine, r); !current) return current;
  // The request may have changed while the approval, the pill or the indicator were awaited.
  auto again = service_pending_request_get(*prep.link, req);
  if (!again) return tl::unexpected(again.error());
  if (!(*again == entry) || !assistance_request_matches_claim(r, *again)) return fail("request-stale");
  std::shared_ptr<ServiceLease> lease = prep.service_lease.with([](auto& l) { return l; });
  if (!lease || !lease->owned || !prep.link->is_current(lease->connection_generation)) return fail(kAssistanceStale);
  std::optional<host::Receipt> receipt;
  if (admission)
    receipt = host::Receipt{admission->statement,
                            std::vector<uint8_t>(admission->signature.begin(), admission->signature.end()),
                            admission->key_id};
  if (accept && !receipt) return fail("assistance-admission-required");
  auto reply = assistance_service_call(*prep.link, assistance_op_answer(lease->lease, req, accept, perms, receipt));
  if (auto answered = answer_reply(reply, req, accept); !answered) return answered;
  if (!accept) return {};
  lease->session_expected = true;

  const host::Claim& c = admission->claim;
  const auto approved_at = static_cast<uint64_t>(std::max<int64_t>(admission->approved_at, 0));
  if (auto refused = host::gate_ready(r.gate, host::GateClaim{c.claim_id, c.helper_email, c.viewer_key}, approved_at))
    return tl::unexpected(*refused);
  if (!host::gate_admit(r.gate, c.viewer_key, c.helper_email, approved_at)) return fail(kAssistanceStale);
  // The helper is in: the pill of this live session stands for the app, the main window steps aside.
  if (assistance_indicator_current(app, r.id, false) && app.windows->window_visible("pill"))
    app.windows->main_window_minimize();
  return {};
}

tl::expected<void, std::string> answer_helper_through_service(const AssistanceAppPtr& app,
                                                              const std::shared_ptr<AssistanceRecord>& r,
                                                              std::string_view req, bool accept,
                                                              std::vector<std::string> perms,
                                                              const std::optional<AnswerBlock>& block) {
  ServicePreparation* prep = r->service_part.get();
  if (!prep || !prep->link) return fail(kAssistanceStale);
  auto first = service_pending_request_get(*prep->link, req);
  if (!first) return tl::unexpected(first.error());
  Expected answered;
  {
    std::lock_guard turn(app->engine.assistance_turn);
    if (auto current = assistance_ensure_current(app->engine, *r); !current) return current;
    auto second = service_pending_request_get(*prep->link, req);
    if (!second) return tl::unexpected(second.error());
    if (!(*second == *first) || !assistance_request_matches_claim(*r, *second)) return fail("request-stale");
    answered = service_assistance_answer(*app, req, perms, accept, *r, *second, *prep);
    if (!accept || !answered) assistance_spawn_stop(app, r);
  }
  if (!answered) return answered;
  if (!accept) return report_after_decline(*app, *r, block);
  return {};
}

tl::expected<void, std::string> answer_helper_in_process(const AssistanceAppPtr& app,
                                                         const std::shared_ptr<AssistanceRecord>& r,
                                                         std::string_view req, bool accept,
                                                         std::vector<std::string> perms,
                                                         const std::optional<AnswerBlock>& block,
                                                         const std::optional<IncomingRequest>& copy) {
  Expected answered;
  {
    std::lock_guard turn(app->engine.assistance_turn);
    // Another request, or one that changed meanwhile, or one the gate does not know: the session
    // stays as it is.
    if (!copy || !head_still(app->engine, r, *copy)) return fail("request-stale");
    if (!copy->ticket || !gate_matches_claimed_now(r->gate, copy->info, copy->ticket)) return fail("request-stale");
    std::optional<HelperAdmission> admission;
    if (accept) {
      auto helper_in = in_process_admission(*app, *r, *copy, perms);
      if (!helper_in) {
        assistance_spawn_stop(app, r);
        return tl::unexpected(helper_in.error());
      }
      admission = std::move(*helper_in);
    }
    // The helper is never blocked by this road: a decline with a block only refuses.
    answered = incoming_answer_native(app->engine, req, accept, std::move(perms), 2, std::nullopt,
                                      admission ? &*admission : nullptr);
    if (!accept || !answered) {
      host::gate_close(r->gate);
      assistance_spawn_stop(app, r);
    }
  }
  if (!answered) return answered;
  if (!accept) return report_after_decline(*app, *r, block);
  return {};
}

std::optional<tl::expected<void, std::string>> answer_helper_if_assistance(const AssistanceAppPtr& app,
                                                                           std::string_view req, bool accept,
                                                                           std::vector<std::string> perms,
                                                                           const std::optional<AnswerBlock>& block) {
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(app->engine);
  if (r && r->service_part && host::gate_state(r->gate) != static_cast<uint8_t>(host::GateState::Ended))
    return answer_helper_through_service(app, r, req, accept, std::move(perms), block);
  if (app->link) return std::nullopt;  // the host worker's ordinary road
  // The in-process host with a remote-help session attached: the head copied under its locks.
  std::optional<IncomingRequest> copy;
  std::shared_ptr<AssistanceRecord> attached =
      app->engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> std::shared_ptr<AssistanceRecord> {
        if (!slot || !slot->state || !slot->state->assistance) return nullptr;
        std::lock_guard lock(slot->state->lock);
        const std::vector<IncomingRequest>& queue = slot->state->main.queue;
        if (!queue.empty() && queue.front().req == req) copy = queue.front();
        return slot->state->assistance;
      });
  if (!attached) return std::nullopt;
  return answer_helper_in_process(app, attached, req, accept, std::move(perms), block, copy);
}

tl::expected<account::VerifiedAdmission, std::string> AssistanceServer::approve(const Receiver& receiver,
                                                                                const host::Claim& claim) {
  if (!receiver) return fail("not-found");
  auto admission = run_awaited(account::assistance_approve(receiver, claim));
  if (!admission) return tl::unexpected(admission.error().kind);
  return std::move(*admission);
}

}  // namespace quil::desktop
