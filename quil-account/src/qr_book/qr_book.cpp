#include "quil/account/qr_book.h"

#include <sodium.h>

#include <limits>

#include "quil/base/random.h"
#include "quil/base/base64.h"

namespace quil::account {


namespace {

AccountError damaged() { return account_error_from_kind("damaged"); }
AccountError invalid_code() { return account_error_from_kind("invalid-code"); }
AccountError expired() { return account_error_from_kind("expired"); }

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Each item carries its length, so no text can move across an item boundary unnoticed.
void put_item(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_item(std::vector<uint8_t>& out, std::string_view text) {
  put_item(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::array<uint8_t, kQrMacBytes> receipt_mac(const Proof& p, std::span<const uint8_t, 32> secret,
                                             std::string_view service, std::string_view request_id) {
  quil::sodium_require();
  const std::vector<uint8_t> message = qr_receipt_message(p, service, request_id);
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, secret.data(), secret.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  std::array<uint8_t, kQrMacBytes> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state holds the key's pads.
  sodium_memzero(&state, sizeof state);
  return mac;
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> qr_receipt_message(const Proof& p, std::string_view service, std::string_view request_id) {
  std::vector<uint8_t> m;
  put_item(m, kReceiptLabel);
  put_item(m, p.scope);
  put_item(m, service);
  put_item(m, request_id);
  put_item(m, p.generation);
  put_item(m, p.expires_at);
  put_item(m, p.scan_hash);
  put_item(m, p.target_wrap_key);
  put_item(m, p.target_jkt);
  put_item(m, p.account_id);
  put_item(m, p.approver_session);
  put_item(m, p.approver_device);
  put_item(m, p.approver_jkt);
  put_item(m, p.preview_hash);
  put_u64(m, static_cast<uint64_t>(p.book_version));
  const auto digest = sha256(p.wrapped_key);
  m.insert(m.end(), digest.begin(), digest.end());
  return m;
}

void qr_receipt_mac(Proof& p, std::span<const uint8_t, 32> secret, std::string_view service,
                    std::string_view request_id) {
  const auto mac = receipt_mac(p, secret, service, request_id);
  p.mac.assign(mac.begin(), mac.end());
}

tl::expected<void, AccountError> qr_book_open(const Proof& p, std::span<const uint8_t, 32> secret,
                                              std::string_view service, std::string_view request_id) {
  if (p.scope != kProofScope || p.book_version < 0 || p.target_wrap_key.size() != 32 ||
      p.wrapped_key.size() != kWrappedKeyBytes || p.mac.size() != kQrMacBytes || p.account_id.empty() ||
      p.approver_session.empty() || p.approver_device.empty() || p.preview_hash.size() != kPreviewHashChars)
    return tl::unexpected(damaged());
  const auto mac = receipt_mac(p, secret, service, request_id);
  if (!equal_ct(mac, p.mac)) return tl::unexpected(damaged());
  return {};
}

tl::expected<Key32, AccountError> qr_hex32_decode(std::string_view text) {
  if (text.size() != 64) return tl::unexpected(invalid_code());
  Key32 out;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_nibble(text[2 * i]);
    const int lo = hex_nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(invalid_code());  // `out` wipes itself
    out.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

tl::expected<std::array<uint8_t, 32>, AccountError> qr_base64_decode(std::string_view text) {
  quil::sodium_require();
  const auto bytes = base64_decode(text);  // canonical padded form only
  if (!bytes || bytes->size() != 32) return tl::unexpected(invalid_code());
  std::array<uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // A low-order point gives an all-zero agreement with any secret: a wrap to it would protect nothing.
  Key32 throwaway = crypto_random_32();
  Key32 agreement;
  const int rc = crypto_scalarmult(agreement.data(), throwaway.data(), key.data());
  if (rc != 0 || sodium_is_zero(agreement.data(), agreement.size())) return tl::unexpected(invalid_code());
  return key;
}

tl::expected<int64_t, AccountError> qr_deadline(MonoInstant deadline, MonoInstant now, WallInstant wall_now) {
  using std::chrono::nanoseconds;
  const int64_t d = std::chrono::duration_cast<nanoseconds>(deadline.time_since_epoch()).count();
  const int64_t n = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t w = std::chrono::duration_cast<nanoseconds>(wall_now.time_since_epoch()).count();
  int64_t remaining = 0;
  if (__builtin_sub_overflow(d, n, &remaining) || remaining <= 0) return tl::unexpected(expired());
  int64_t wall_deadline = 0;
  if (__builtin_add_overflow(w, remaining, &wall_deadline) || wall_deadline < 0) return tl::unexpected(expired());
  const int64_t seconds = wall_deadline / 1'000'000'000;
  const int64_t sub_ns = wall_deadline % 1'000'000'000;
  const int64_t ms = seconds * 1000 + sub_ns / 1'000'000;  // cannot overflow: seconds < 9.3e9
  if (ms < 1 || ms > kMaxDeadlineMs) return tl::unexpected(expired());
  return ms;
}

}  // namespace quil::account
