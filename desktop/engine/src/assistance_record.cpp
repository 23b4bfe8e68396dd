#include "quil/desktop/engine/assistance_record.h"

#include <algorithm>

#include "quil/base/clock.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/host_state.h"

namespace quil::desktop {

AssistanceRecord::AssistanceRecord(std::string local, std::shared_ptr<account::ReceiverAssistance> r,
                                   std::array<uint8_t, 32> key, AssistanceCreated created,
                                   std::filesystem::path folder,
                                   std::vector<std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>>> keys)
    : local_id(std::move(local)),
      gate(created.expires_at),
      receiver(std::move(r)),
      host_key(key),
      id(std::move(created.id)),
      code(std::move(created.code)),
      expires_at(created.expires_at),
      storage_folder(std::move(folder)),
      ticket_keys(std::move(keys)) {}

AssistanceRecord::~AssistanceRecord() { secure_zero(discovery_key.data(), discovery_key.size()); }

void native_exit_reset(AssistanceRecord& r) {
  std::lock_guard l(r.exit_lock);
  r.exit_state = NativeExitState::running;
  r.exit_failure.clear();
}

void native_exit_set_ok(AssistanceRecord& r) {
  {
    std::lock_guard l(r.exit_lock);
    r.exit_state = NativeExitState::exited;
    r.exit_failure.clear();
  }
  r.exit_changed.notify_all();
}

void native_exit_set_stop_failed(AssistanceRecord& r) {
  {
    std::lock_guard l(r.exit_lock);
    r.exit_state = NativeExitState::failed;
    r.exit_failure = std::string(kNativeStopFailed);
  }
  r.exit_changed.notify_all();
}

tl::expected<void, std::string> native_exit_wait(AssistanceRecord& r) {
  std::unique_lock l(r.exit_lock);
  r.exit_changed.wait(l, [&] { return r.exit_state != NativeExitState::running; });
  if (r.exit_state == NativeExitState::failed) return tl::unexpected(r.exit_failure);
  return {};
}

bool assistance_report_available(AssistanceRecord& r, uint64_t now_s) {
  if (!r.guest_claim.with([](auto& c) { return c.has_value(); })) return false;
  if (r.report_sent.load()) return false;
  const uint64_t deadline = r.report_deadline.load();
  return deadline == 0 || now_s < deadline;
}

bool assistance_report_available(AssistanceRecord& r) { return assistance_report_available(r, wall_us() / 1'000'000); }

bool assistance_indicator_lease_fresh(AssistanceRecord& r) {
  const std::optional<uint64_t> at = r.indicator_lease.with([](auto& v) { return v; });
  if (!at) return false;
  const uint64_t now = mono_us();
  const uint64_t elapsed_s = now > *at ? (now - *at) / 1'000'000 : 0;
  return elapsed_s < kIndicatorFreshSeconds;
}

void assistance_indicator_lease_renew(AssistanceRecord& r) {
  const uint64_t now = mono_us();
  r.indicator_lease.with([&](auto& v) { v = now; });
}

std::array<uint8_t, 32> request_viewer_key(const RequestInfo& info) {
  std::array<uint8_t, 32> key{};
  std::copy(std::begin(info.viewer_key), std::end(info.viewer_key), key.begin());
  return key;
}

bool gate_matches_claimed_now(host::AssistanceGate& g, const RequestInfo& info,
                              const std::optional<host::VerifiedTicket>& ticket) {
  return ticket && host::gate_matches_claimed(g, request_viewer_key(info), ticket->name, ticket->agent, native_unix_now());
}

bool gate_matches_ready_now(host::AssistanceGate& g, const RequestInfo& info,
                            const std::optional<host::VerifiedTicket>& ticket) {
  return ticket && host::gate_matches_ready(g, request_viewer_key(info), ticket->name, ticket->agent, native_unix_now());
}

void assistance_stop_by_host(AssistanceRecord& r) {
  if (host::gate_state(r.gate) >= static_cast<uint8_t>(host::GateState::Closing)) return;
  std::function<void()> stop = r.stop_hook.with([](auto& hook) { return hook; });
  if (stop) stop();
}

std::shared_ptr<AssistanceRecord> assistance_owner_get(Engine& engine) {
  return engine.assistance_owner.with([](auto& r) { return r; });
}

bool assistance_in_progress(Engine& engine) {
  const auto filled = [](auto& slot) { return slot.with([](auto& v) { return v != nullptr; }); };
  if (filled(engine.local_preparation) || filled(engine.service_preparation)) return true;
  if (engine.assistance_starting.load()) return true;
  std::shared_ptr<AssistanceRecord> current = assistance_owner_get(engine);
  return current && host::gate_state(current->gate) != static_cast<uint8_t>(host::GateState::Ended);
}

}  // namespace quil::desktop
