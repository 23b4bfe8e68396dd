#pragma once
// The checks that let the helper of a temporary assistance in, each bound to the assistance's lease
// and recorded in its AssistanceState: the receiver statement (signed with the throw-away identity),
// the start record, the helper's claim, the account service's signed admission (the receipt), and
// the helper's incoming request recognised by its host ticket.
//
// The statements are field lists: each field a 4-byte big-endian length and its bytes, 1 to 4096
// bytes in all, exactly N fields. Their labels are shared with the desktop and the account service
// (quil/records/host/assistance_labels.h).
//
//   receiver (10): label, service address, receiver key thumbprint, authority nonce, host key,
//                  SHA-256 of the discovery secret, second digest, computer name, "windows", 600
//   admission (13): label, service address, id, authority nonce, claim id, host key, viewer key,
//                  helper account, helper session, helper jkt, helper e-mail, expires_at, approved_at
//
// Every failure is "assistance-stale" unless named otherwise; a failed check changes nothing. Each
// operation runs the liveness check first (state.h). `now_s` is the wall clock in whole seconds
// (0 before 1970), `now_us` the monotonic clock.
//
//   if (auto e = assistance_receiver_check(s, message, mono_us())) return *e;
//   auto admission = assistance_check_admission(s, receipt, now_s, mono_us());
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/host/assistance/state.h"
#include "korvex/engine.h"

namespace quil::host {

// The verified admission statement: the recorded claim's summary and the statement's approved_at.
struct Admission {
  GateClaim claim;
  uint64_t approved_at = 0;
};

// The fields of a field list of exactly `count` fields, or "assistance-stale".
tl::expected<std::vector<std::span<const uint8_t>>, std::string> assistance_split_fields(
    std::span<const uint8_t> bytes, size_t count);
GateClaim assistance_claim_summary(const Claim& c);
// The bytes decode as an Ed25519 point that is not of small order.
bool assistance_public_key_decode(std::span<const uint8_t, 32> key);

std::optional<std::string> assistance_receiver_check(AssistanceState& s, std::span<const uint8_t> message,
                                                     uint64_t now_us);
std::optional<std::string> assistance_start_record(AssistanceState& s, const std::string& id,
                                                   const std::array<uint8_t, 32>& discovery_secret,
                                                   uint64_t expires_at, std::vector<TicketKey> keys, uint64_t now_s,
                                                   uint64_t now_us);
// Empty, "assistance-stale", "assistance-claimed" or "assistance-expired".
std::optional<std::string> assistance_claim_record(AssistanceState& s, Claim claim, uint64_t now_s,
                                                   uint64_t now_us);
tl::expected<Admission, std::string> assistance_check_admission(AssistanceState& s, const Receipt& receipt,
                                                                uint64_t now_s, uint64_t now_us);
std::optional<std::string> assistance_gate_ready(AssistanceState& s, const Admission& admission);
// The incoming request of the claimed helper (ticket in the request's extra data, the gate Claimed):
// what the incoming event carries as helper_verified.
bool assistance_helper_verified(AssistanceState& s, const RequestInfo& request, std::string_view host_id,
                                uint64_t now_s, uint64_t now_us);
// The engine starts the helper's session: Ready -> Admitted for the claimed helper.
bool assistance_admit_incoming(AssistanceState& s, const RequestInfo& request, std::string_view host_id,
                               uint64_t now_s, uint64_t now_us);

}  // namespace quil::host
