// The claim follower: status, installation, ready, heartbeat, the worker check, expiry and publish.
#include "quil/desktop/engine/assistance_claim.h"

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "quil/account/api.h"
#include "quil/account/assistance_calls.h"
#include "quil/account/assistance_receiver.h"
#include "quil/base/clock.h"
#include "quil/base/json/write.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/run_awaited.h"
#include "quil/desktop/engine/service_assistance.h"
#include "quil/desktop/engine/service_link.h"

namespace quil::desktop {
namespace {

using host::GateState;

class RealClaimServer final : public ClaimServer {
public:
  tl::expected<ClaimStatus, std::string> status(const Receiver& receiver) override {
    auto s = run_awaited(account::assistance_api_status(receiver));
    if (!s) return tl::unexpected(s.error().kind);
    return ClaimStatus{s->state, s->claim};
  }
  tl::expected<void, std::string> ready(const Receiver& receiver, const host::Claim& claim) override {
    auto r = run_awaited(account::assistance_api_ready(receiver, claim));
    if (!r) return tl::unexpected(r.error().kind);
    return {};
  }
  void heartbeat(const Receiver& receiver) override {
    if (!receiver->held) return;
    const std::string path = "/v1/assistance/" + account::api_path_value(receiver->held->id) + "/heartbeat";
    (void)run_awaited(account::api_send_expect_empty(receiver->connection, "POST", path, std::nullopt, std::nullopt));
  }
};

bool state_is(AssistanceRecord& r, GateState s) { return host::gate_state(r.gate) == static_cast<uint8_t>(s); }
bool open_or_claimed(AssistanceRecord& r) {
  const uint8_t s = host::gate_state(r.gate);
  return s == static_cast<uint8_t>(GateState::Open) || s == static_cast<uint8_t>(GateState::Claimed);
}
uint64_t unix_now_s() { return wall_us() / 1'000'000; }

host::GateClaim gate_claim_of(const host::Claim& c) { return {c.claim_id, c.helper_email, c.viewer_key}; }

// The claim in the gate and in the record's "guest claim"; the gate's refusal otherwise.
tl::expected<void, std::string> claim_gate(AssistanceRecord& r, const host::Claim& claim) {
  if (claim.claim_id.empty() || claim.helper_email.empty()) return tl::unexpected(std::string("assistance-expired"));
  if (auto refused = host::gate_claim(r.gate, gate_claim_of(claim), unix_now_s()))
    return tl::unexpected(*refused);
  r.guest_claim.with([&](std::optional<host::Claim>& slot) { slot = claim; });
  return {};
}

// Through the host worker, inside the assistance turn.
tl::expected<void, std::string> install_through_service(AssistanceApp& app, AssistanceRecord& r,
                                                        const host::Claim& claim) {
  std::lock_guard turn(app.engine.assistance_turn);
  if (auto ok = assistance_ensure_current(app.engine, r); !ok) return ok;
  if (!open_or_claimed(r)) return tl::unexpected(std::string(kAssistanceStale));
  ServicePreparation& prep = *r.service_part;
  std::shared_ptr<ServiceLease> lease = prep.service_lease.with([](auto& l) { return l; });
  if (!lease || !lease->owned || !prep.link || !prep.link->is_current(lease->connection_generation))
    return tl::unexpected(std::string(kAssistanceStale));
  auto installed = assistance_result(assistance_service_call(*prep.link, assistance_op_install_claim(lease->lease, claim)));
  if (!installed) return tl::unexpected(installed.error());
  if (auto ok = assistance_ensure_current(app.engine, r); !ok) return ok;
  return claim_gate(r, claim);
}

// In the in-process host's gate: only while that host runs, has not begun to stop and serves `r`.
bool install_in_process(AssistanceApp& app, const std::shared_ptr<AssistanceRecord>& r, const host::Claim& claim) {
  return app.engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    if (!slot || !slot->state || !slot->state->live.load() || slot->state->assistance != r) return false;
    if (!open_or_claimed(*r)) return false;
    return claim_gate(*r, claim).has_value();
  });
}

bool withdrawn(const AssistanceRecord& r) { return !r.receiver || r.receiver->cancelled->load(); }

}  // namespace

std::shared_ptr<ClaimServer> claim_server_real() { return std::make_shared<RealClaimServer>(); }

ClaimRound assistance_claim_round(const AssistanceAppPtr& app, const std::shared_ptr<AssistanceRecord>& r,
                                  ClaimServer& server, std::string* note) {
  std::string failed;
  if (state_is(*r, GateState::Closing) || state_is(*r, GateState::Ended)) return ClaimRound::done;
  std::optional<ClaimStatus> status;
  if (r->receiver) {
    if (auto s = server.status(r->receiver)) status = std::move(*s);
    else failed = "the help's state at the account service: " + s.error();
  }
  if (status) {
    if (status->state == "ended") {
      assistance_spawn_stop(app, r);
      return ClaimRound::done;
    }
    if (status->state == "expired" && !state_is(*r, GateState::Admitted)) {
      assistance_spawn_expire_stop(app, r);
      return ClaimRound::done;
    }
  }
  // Installed again every round while the gate is open or claimed: the gate and the worker take the
  // same claim again, and a lost ready answer is sent once more.
  if (status && status->claim && open_or_claimed(*r)) {
    const bool installed = r->service_part ? install_through_service(*app, *r, *status->claim).has_value()
                                           : install_in_process(*app, r, *status->claim);
    if (!installed) {
      failed = std::string("the helper's claim was not taken by the ") + (r->service_part ? "host service" : "host");
    } else if (!withdrawn(*r)) {
      if (auto ready = server.ready(r->receiver, *status->claim); !ready)
        failed = "telling the account service the helper may come: " + ready.error();
    }
  }
  if (state_is(*r, GateState::Admitted) && !withdrawn(*r)) server.heartbeat(r->receiver);
  if (r->service_part && assistance_worker_session_probe(*r->service_part, state_is(*r, GateState::Admitted))) {
    assistance_spawn_stop(app, r);
    return ClaimRound::done;
  }
  if (unix_now_s() >= r->expires_at && host::gate_state(r->gate) <= static_cast<uint8_t>(GateState::Ready)) {
    assistance_spawn_expire_stop(app, r);
    return ClaimRound::done;
  }
  if (assistance_owner_get(app->engine) == r)
    app->engine.app.emit("assistance-state", json::compact_text(assistance_status_snapshot(*app)));
  if (note) *note = std::move(failed);
  return ClaimRound::again;
}

void assistance_install_claim(AssistanceAppPtr app, std::shared_ptr<AssistanceRecord> r,
                              std::shared_ptr<ClaimServer> server) {
  std::string note, logged;
  while (assistance_claim_round(app, r, *server, &note) == ClaimRound::again) {
    if (note != logged) {
      native_log_line("app", note.empty() ? std::string("remote help: the helper's claim goes on")
                                          : "remote help: waiting for the helper failed: " + note);
      logged = note;
    }
    wait_by_clock(kClaimRoundMs);
  }
}

std::function<void(AssistanceAppPtr, std::shared_ptr<AssistanceRecord>)> assistance_claim_follower(
    std::shared_ptr<ClaimServer> server) {
  return [server](AssistanceAppPtr app, std::shared_ptr<AssistanceRecord> r) {
    std::thread([app = std::move(app), r = std::move(r), server] { assistance_install_claim(app, r, server); })
        .detach();
  };
}

}  // namespace quil::desktop
