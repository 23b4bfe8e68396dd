#pragma once
// The receiving computer's side of remote help. Asking for help does not use the person's account:
// the state holds a fresh device identity with its own account connection, two random secrets (the
// discovery secret and the report capability, wiped when the state goes) and a receiver statement
// that ties the identity to the engine key that will host the session.
//
//   auto st = assistance_receiver_sign(address, version, nonce, host_key, name, "windows", identity_dir);
//   // or, when the host worker signs: assistance_receiver_proof(...), then
//   //   assistance_check_signed_record(std::move(*st), worker_signature)
//   ... POST /v1/assistance with assistance_create_body(*st), then st->held = checked Created ...
//   auto ok = assistance_claim_check(*st, claim);     // "not-found" / "damaged"
//
// No lock of its own: each operation works on the state it is given. Failures are account error
// kinds: "bad-request" (name, platform, details), "damaged" (address, signature, another
// assistance's record), "native-proof" (the engine cannot sign), "not-found", "expired".
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/api.h"
#include "quil/account/assistance.h"
#include "quil/account/crypto.h"

namespace quil::account {

// The account service's base address as the statements carry it: trailing "/" removed, at most
// 2048 bytes, https (or http to a loopback host only, so that tokens and proofs never cross the
// network in clear), a host, no user, password, query or fragment. The text is kept as given.
tl::expected<std::string, AccountError> api_check_service_address(std::string_view text);

struct ReceiverAssistance {
  AccountApi connection;  // its own identity signs the proofs of this state's requests
  std::string service_address;
  std::string name;
  std::string platform;
  std::optional<Created> held;  // set once the server accepted the request
  std::array<uint8_t, 32> authority_nonce{};
  std::array<uint8_t, 32> host_key{};
  Key32 discovery_secret;
  Key32 report_capability;
  std::array<uint8_t, 64> signature{};  // zero until checked
  bool flag = false;                    // kept by the desktop's assistance flow
  std::vector<uint8_t> statement;       // the receiver statement
  // Set by the cancellation, read without a lock by the tasks still running (the approval reads it
  // before and after each of its requests). Shared, so that the state stays movable.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// A new state with an unsigned statement. "bad-request" before the address is looked at, then
// "damaged" for the address; "network" when no account connection can be made.
tl::expected<ReceiverAssistance, AccountError> assistance_receiver_proof(
    std::string_view service_address, std::string_view version, std::span<const uint8_t, 32> authority_nonce,
    std::span<const uint8_t, 32> host_key, std::string_view name, std::string_view platform,
    ApiSettings settings = ApiSettings::from_env());

// The state signed with the engine identity of `identity_dir`: "native-proof" when the engine
// cannot sign, "damaged" when the signature does not check against `host_key`.
tl::expected<ReceiverAssistance, AccountError> assistance_receiver_sign(
    std::string_view service_address, std::string_view version, std::span<const uint8_t, 32> authority_nonce,
    std::span<const uint8_t, 32> host_key, std::string_view name, std::string_view platform,
    const std::string& identity_dir, ApiSettings settings = ApiSettings::from_env());

// Stores a signature that checks over the statement with the state's host key; otherwise the
// state is dropped (its secrets wiped) and "damaged" returned.
tl::expected<ReceiverAssistance, AccountError> assistance_check_signed_record(ReceiverAssistance state,
                                                                              std::span<const uint8_t> signature);

// The create request's body for a signed state.
std::string assistance_create_body(const ReceiverAssistance& st);

// The held Created reply, or "not-found".
tl::expected<std::reference_wrapper<const Created>, AccountError> assistance_claim_ref(const ReceiverAssistance& st);
// The claim when it belongs to the held assistance; "not-found" without one, "damaged" for another.
tl::expected<std::reference_wrapper<const HeldClaim>, AccountError> assistance_claim_check(
    const ReceiverAssistance& st, const HeldClaim& claim);

// The reply's ready flag when it names the expected claim and is not expired at `now`.
tl::expected<bool, AccountError> assistance_match_record(const ReadyWire& r, std::string_view id,
                                                         std::string_view claim_id, int64_t expires_at, int64_t now);
// The same at the wall clock's time.
tl::expected<bool, AccountError> assistance_match_record(const ReadyWire& r, std::string_view id,
                                                         std::string_view claim_id, int64_t expires_at);

struct ReportDraft {
  std::string id;
  std::string claim_id;
  std::string report_id;  // a version 4 UUID, lower case
  std::string details;
  std::array<uint8_t, 32> authority_nonce{};
  uint32_t category = 0;
};
inline constexpr size_t kReportDetailsMax = 2000;

// "bad-request" when the details exceed 2000 bytes, else the claim check's errors.
tl::expected<ReportDraft, AccountError> assistance_report_draft(const ReceiverAssistance& st, const HeldClaim& claim,
                                                                uint32_t category, std::string_view details);
// The report request's body: the draft with the state's report capability, and who the helper
// claimed to be ("" when the person chose none).
std::string assistance_report_body(const ReceiverAssistance& st, const ReportDraft& draft, std::string_view claimed);
// A version 4 UUID from 16 bytes: byte 6 gets the version, byte 8 the variant.
std::string assistance_uuid_v4(std::span<const uint8_t, 16> bytes);

}  // namespace quil::account
