#pragma once
// Host tickets: the account service's signed word on who a viewer is (name, account age, whether
// it is an AI agent), bound to one viewer key and one host. Pure: the caller supplies the ticket
// keys, the host id, the viewer key and the time.
//
//   offset size field                offset size field
//   0      1    version 1            51     2    account age, days (LE)
//   1      1    kind 2               53     1    name length n (<= 64)
//   2      8    key id               54     n    name, UTF-8, not empty
//   10     16   binding nonce        54+n   4    not before (LE seconds)
//   26     8    host id (LE)         58+n   4    not after (LE seconds)
//   34     16   viewer binding       62+n   64   Ed25519 signature over label || bytes 0..61+n
//   50     1    flags: 1 agent, 2 binding present (required)
//
//   auto t = ticket_verify_host(bytes, keys, host_id, viewer_pk, now_s);
//   if (!t && t.error() == TicketRefusal::unknown_key) ask_for_fresh_keys();
//
// Verification is strict Ed25519: small-order keys, small-order R and non-canonical S are refused.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "quil/records/host/pairs.h"
#include "quil/records/host/signatures.h"
#include "quil/records/host/store_records.h"

namespace quil::host {

inline constexpr size_t kTicketFixedBytes = 126;
inline constexpr size_t kTicketMaxName = 64;
inline constexpr uint64_t kTicketClockSlack = 120;
inline constexpr uint8_t kTicketFlagAgent = 1;
inline constexpr uint8_t kTicketFlagBinding = 2;

struct VerifiedTicket {
  std::string name;
  uint16_t account_age_days = 0;
  bool agent = false;
  bool operator==(const VerifiedTicket&) const = default;
};

enum class TicketRefusal : uint8_t {
  unknown_key,  // no listed key has the ticket's key id: the key list may be stale
  invalid,      // every other reason
};

tl::expected<VerifiedTicket, TicketRefusal> ticket_verify_host(std::span<const uint8_t> ticket,
                                                               std::span<const TicketKey> keys, uint64_t host_id,
                                                               const Key32& viewer_pk, uint64_t now);

// SHA-512 of the viewer-binding label, the viewer key and the nonce; the ticket holds its first 16.
std::array<uint8_t, 64> ticket_device_digest(const Key32& viewer_pk, std::span<const uint8_t, 16> nonce);

}  // namespace quil::host
