#pragma once
// Remote help's signed statements and their checks. Three short binary statements bind the parties:
//
//   receiver   the receiving computer announces its identity's jkt, the authority nonce, the host key
//              and the digests of its two secrets; signed by the host key's owner (engine or worker)
//   helper     the helper's engine commits to the code, the preview it saw and its viewer key;
//              signed by the helper's engine identity and sent with the claim
//   admission  the account server approves one helper for one claim; signed with one of its
//              assistance keys and checked here before the helper is let in
//
// Each statement is a run of items, each its length as a 32-bit big-endian number then its bytes:
// texts as held (UTF-8, no closing zero), 32-byte values raw, numbers as 8-byte big-endian items.
// So a 32-byte value takes 36 bytes and a number 12. The labels live in
// quil/records/host/assistance_labels.h, shared with the host worker and the account service.
//
//   auto v = assistance_verify_admission(wire, state.service_address, claim, created.expires_at, now, keys);
//   if (!v) return v.error();          // always "damaged", with no detail; the held claim is untouched
//
// Every failure here is the single kind "damaged" (the deadline also gives "expired"). Pure
// functions of their arguments and the clock seam: no state, no lock.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/records/host/assistance_wire.h"
#include "quil/records/account/assistance.h"
#include "quil/records/account/network_key.h"

namespace quil::account {

// The claim the receiving side holds (the record it installs in its host).
using HeldClaim = host::Claim;
// A server assistance key: 8-byte key id, 32-byte Ed25519 public key.
using AssistanceKey = TicketKey;

// ---- validators ---------------------------------------------------------------------------------

// Exactly 64 lower-case hexadecimal digits; upper case is refused.
tl::expected<std::array<uint8_t, 32>, AccountError> assistance_hex32_decode(std::string_view text);
// Exactly 16 lower-case hexadecimal digits.
tl::expected<std::array<uint8_t, 8>, AccountError> assistance_key_id_decode(std::string_view text);
// 36 characters, "-" at 8, 13, 18 and 23, lower-case hex elsewhere, not the nil UUID.
bool assistance_is_uuid(std::string_view text);
// "0" and eight ASCII digits.
bool assistance_is_code(std::string_view text);
// A name of 1 to 80 bytes and the platform "macos", "linux" or "windows".
bool assistance_name_platform_valid(std::string_view name, std::string_view platform);

// Whole seconds since 1970 by the wall clock (the clock seam).
tl::expected<int64_t, AccountError> crypto_unix_now();
// A monotonic deadline (µs of the clock seam): now plus the seconds left until `expires_at`, at
// most 600; "expired" when that time is not in the future.
tl::expected<uint64_t, AccountError> assistance_deadline(int64_t expires_at);

// ---- statements ----------------------------------------------------------------------------------

// Appends length-prefixed items.
class StatementWriter {
public:
  void bytes(std::span<const uint8_t> item);
  void text(std::string_view item);
  void number(uint64_t n);
  std::vector<uint8_t> take() { return std::move(out_); }

private:
  std::vector<uint8_t> out_;
};

struct ReceiverStatementInput {
  std::string_view service_address;
  std::string_view jkt;  // of the receiving side's temporary identity
  std::span<const uint8_t, 32> authority_nonce;
  std::span<const uint8_t, 32> host_key;
  std::span<const uint8_t, 32> discovery_secret_hash;
  std::span<const uint8_t, 32> report_capability_hash;
  std::string_view name;
  std::string_view platform;
};
// The number every receiver statement ends with: the longest life of an assistance, in seconds.
inline constexpr uint64_t kAssistanceMaxSeconds = 600;
std::vector<uint8_t> assistance_receiver_statement(const ReceiverStatementInput& in);

// The helper statement over the held preview; "damaged" when its nonce or host key is not hex32.
tl::expected<std::vector<uint8_t>, AccountError> assistance_helper_statement(
    std::string_view service_address, const PreviewWire& preview, std::span<const uint8_t, 32> viewer_key,
    std::span<const uint8_t, 32> code_digest, std::span<const uint8_t, 32> preview_digest);

// The admission statement rebuilt from the record; "damaged" when one of its 32-byte values is not hex32.
tl::expected<std::vector<uint8_t>, AccountError> assistance_admission_statement(const AdmissionWire& a,
                                                                                std::string_view service_address);

// Strict Ed25519: weak or non-point keys, a small-order R, a non-canonical S and any signature
// that is not 64 bytes are refused.
tl::expected<void, AccountError> assistance_verify_signature(std::span<const uint8_t, 32> public_key,
                                                             std::span<const uint8_t> message,
                                                             std::span<const uint8_t> signature);

// ---- the admission check -------------------------------------------------------------------------

struct VerifiedAdmission {
  HeldClaim claim;
  std::vector<uint8_t> statement;  // handed to the host worker as its receipt, with the next two
  int64_t expires_at = 0;
  int64_t approved_at = 0;
  std::array<uint8_t, 64> signature{};
  std::array<uint8_t, 8> key_id{};
};

// The server's admission checked against the held claim, the held assistance's expiry, the time
// and the server's assistance keys (in the server's order).
tl::expected<VerifiedAdmission, AccountError> assistance_verify_admission(const AdmissionWire& a,
                                                                          std::string_view service_address,
                                                                          const HeldClaim& claim,
                                                                          int64_t held_expires_at, int64_t now,
                                                                          std::span<const AssistanceKey> keys);

}  // namespace quil::account
