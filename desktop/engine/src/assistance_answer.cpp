#include "quil/desktop/engine/assistance_answer.h"

#include <limits>
#include <mutex>

#include "quil/account/assistance_calls.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/assistance_report.h"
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

// The pill has renewed the indicator lease within 6 s: the worker hears of it; else, after a little
// over 5 s, "assistance-indicator-unavailable".
Expected indicator_wait(AssistanceApp& app, AssistanceRecord& r, ServicePreparation& prep) {
  const uint64_t start = mono_us();
  for (;;) {
    if (assistance_indicator_lease_fresh(r)) return assistance_indicator_renew(app, prep);
    if (auto current = assistance_ensure_current(app.engine, r); !current) return current;
    if (mono_us() - start > kIndicatorWaitMs * 1000) return fail("assistance-indicator-unavailable");
    wait_by_clock(kIndicatorPollMs);
  }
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
  if (!accept && block && block->report) {
    if (!app->server) return fail("assistance-unavailable");
    auto reported = assistance_report_upload(*app->server, *r, block->claimed, "");
    if (!reported) return tl::unexpected(reported.error());
  }
  return {};
}

std::optional<tl::expected<void, std::string>> answer_helper_if_assistance(const AssistanceAppPtr& app,
                                                                           std::string_view req, bool accept,
                                                                           std::vector<std::string> perms,
                                                                           const std::optional<AnswerBlock>& block) {
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(app->engine);
  if (!r || !r->service_part || host::gate_state(r->gate) == static_cast<uint8_t>(host::GateState::Ended))
    return std::nullopt;
  return answer_helper_through_service(app, r, req, accept, std::move(perms), block);
}

tl::expected<account::VerifiedAdmission, std::string> AssistanceServer::approve(const Receiver& receiver,
                                                                                const host::Claim& claim) {
  if (!receiver) return fail("not-found");
  auto admission = run_awaited(account::assistance_approve(receiver, claim));
  if (!admission) return tl::unexpected(admission.error().kind);
  return std::move(*admission);
}

}  // namespace quil::desktop
