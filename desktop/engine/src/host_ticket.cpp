#include "quil/desktop/engine/host_ticket.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "quil/base/json/read.h"
#include "quil/desktop/engine/ticket_labels.h"

namespace quil::host {

namespace {

uint64_t le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, 64> ticket_device_digest(const Key32& viewer_pk, std::span<const uint8_t, 16> nonce) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kViewerBindingLabel.data()),
                            kViewerBindingLabel.size());
  crypto_hash_sha512_update(&st, viewer_pk.data(), viewer_pk.size());
  crypto_hash_sha512_update(&st, nonce.data(), nonce.size());
  std::array<uint8_t, 64> out{};
  crypto_hash_sha512_final(&st, out.data());
  return out;
}

tl::expected<VerifiedTicket, TicketRefusal> ticket_verify_host(std::span<const uint8_t> t,
                                                               std::span<const TicketKey> keys, uint64_t host_id,
                                                               const Key32& viewer_pk, uint64_t now) {
  const auto invalid = tl::unexpected(TicketRefusal::invalid);
  if (t.size() < kTicketFixedBytes || t[0] != 1 || t[1] != 2) return invalid;
  const size_t n = t[53];
  if (n > kTicketMaxName || t.size() != kTicketFixedBytes + n) return invalid;

  auto key = std::find_if(keys.begin(), keys.end(),
                          [&](const TicketKey& k) { return std::memcmp(k.first.data(), &t[2], 8) == 0; });
  if (key == keys.end()) return tl::unexpected(TicketRefusal::unknown_key);

  const size_t signed_len = 62 + n;
  // The label and the signed bytes in one buffer: at most 23 + 126 bytes.
  uint8_t message[23 + 62 + kTicketMaxName];
  std::memcpy(message, kHostTicketLabel.data(), kHostTicketLabel.size());
  std::memcpy(message + kHostTicketLabel.size(), t.data(), signed_len);
  if (!ed25519_verify_strict(t.subspan(signed_len).first<64>(),
                             std::span<const uint8_t>(message, kHostTicketLabel.size() + signed_len), key->second))
    return invalid;

  if (le(&t[26], 8) != host_id) return invalid;
  const uint64_t not_before = le(&t[54 + n], 4), not_after = le(&t[58 + n], 4);
  // Both sides compared so that nothing overflows: the stamps are 32-bit, `now` may be any value.
  if ((not_before > kTicketClockSlack && not_before - kTicketClockSlack > now) || now > not_after + kTicketClockSlack)
    return invalid;

  const auto digest = ticket_device_digest(viewer_pk, t.subspan(10).first<16>());
  if (!(t[50] & kTicketFlagBinding) || std::memcmp(digest.data(), &t[34], 16) != 0) return invalid;

  const std::string_view name(reinterpret_cast<const char*>(&t[54]), n);
  if (n == 0 || !json::is_valid_utf8(name)) return invalid;
  return VerifiedTicket{std::string(name), static_cast<uint16_t>(le(&t[51], 2)), (t[50] & kTicketFlagAgent) != 0};
}

}  // namespace quil::host
