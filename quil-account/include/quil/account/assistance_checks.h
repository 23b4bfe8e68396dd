#pragma once
// What the callers check on the assistance replies once they read. A record that reads but fails
// is refused with one account error kind ("damaged" unless named), none of its values is used, and
// the caller's held state stays as it was. `now` is the wall clock in whole seconds
// (crypto_unix_now); the helper's local deadline and monotonic time are µs of the clock seam.
//
//   auto created = created_deserialize(body);                 // reading: "network" when it fails
//   if (auto ok = created_check(*created, now); !ok) return ok.error();
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/assistance.h"
#include "quil/account/crypto.h"
#include "quil/records/account/assistance.h"

namespace quil::account {

struct ReceiverAssistance;

// The longest an assistance code may live from now, as the server's expiry is checked.
inline constexpr int64_t kAssistanceExpiryLimit = 660;

// Receiving side, after POST /v1/assistance: id and code forms, expiry in (now, now + 660].
tl::expected<void, AccountError> created_check(const Created& c, int64_t now);

// Where the receiving side's assistance stands, once its reply passed status_check.
struct AssistanceStatus {
  std::string state;               // "pending", "claimed", "approved", "ended" or "expired"
  std::optional<HeldClaim> claim;  // with the assistance's nonce and host key; none before a claim
  std::optional<uint32_t> helper_account_age_days;
  std::optional<int64_t> report_until;  // Unix seconds: reports are taken until then
};
// Receiving side, after GET /v1/assistance/{id}: the reply describes the held assistance (id, nonce,
// host key, expiry, name, platform), its state is known, and its claim members are all there and well
// formed (UUIDs, helper_jkt 1-128 bytes, helper_email 1-320, helper_device_name at most 256, a viewer
// key) or all absent, as the state requires. "not-found" when nothing is held.
tl::expected<AssistanceStatus, AccountError> status_check(const StatusWire& s, const ReceiverAssistance& st);

// Helper side, after POST /v1/assistance/inspect, against its own account id and device jkt.
tl::expected<void, AccountError> preview_check(const PreviewWire& p, std::string_view own_account,
                                               std::string_view own_jkt, int64_t now);

// The two keys a located host gives the helper's viewer.
struct LocatedKeys {
  std::array<uint8_t, 32> host_key{};
  Key32 pair_secret;
};
// Helper side, after POST /v1/assistance/{id}/claim, against the held preview and local deadline.
tl::expected<LocatedKeys, AccountError> located_check(const LocatedWire& l, const PreviewWire& held, int64_t now,
                                                      uint64_t deadline_mono_us, uint64_t mono_now_us);

// Receiving side, after its own POST /v1/assistance/{id}/ready: the claim's reply, ready only.
tl::expected<void, AccountError> ready_confirmed(const ReadyWire& r, std::string_view id, std::string_view claim_id,
                                                 int64_t expires_at, int64_t now);

// Receiving side, after POST /v1/assistance/{id}/report: the body's ids echoed, a stored time.
tl::expected<void, AccountError> report_ack_check(const ReportAck& a, std::string_view report_id,
                                                  std::string_view claim_id);

// GET /v1/assistance/capabilities: "unavailable" for a status outside 200-299 (body unread),
// "network" for a body that does not read.
tl::expected<AssistanceCapabilities, AccountError> assistance_caps_from_reply(int status, std::string_view body);

}  // namespace quil::account
