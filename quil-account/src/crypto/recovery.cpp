#include "quil/account/recovery.h"

#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/random.h"

namespace quil::account {

RecoverySecret crypto_random_16() {
  RecoverySecret s;
  random_bytes(s.data(), s.size());
  return s;
}

std::string crypto_recovery_code_text(const RecoverySecret& secret) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve(32);  // all of it at once: a buffer that grew would leave part of the code in freed memory
  uint32_t acc = 0;
  int bits = 0, emitted = 0;
  auto emit = [&](uint32_t v) {
    if (emitted > 0 && emitted % 4 == 0) out += '-';
    out += alphabet[v & 31];
    ++emitted;
  };
  for (uint8_t b : secret.span()) {
    acc = (acc << 8 | b) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      emit(acc >> bits);
    }
  }
  emit(acc << (5 - bits));  // the last 3 bits, followed by two zero bits
  acc = 0;
  return out;
}

std::optional<RecoverySecret> crypto_base32_decode(std::string_view text) {
  RecoverySecret out;
  size_t count = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a';
    else if (ch >= '2' && ch <= '7') v = ch - '2' + 26;
    else if (ch == '0' || ch == '1' || ch == '8' || ch == '9') return std::nullopt;
    else continue;  // separators, white space and every non-ASCII byte
    acc = (acc << 5 | static_cast<uint32_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (count < out.size()) out.data()[count] = static_cast<uint8_t>(acc >> bits);
      ++count;
    }
  }
  acc = 0;
  if (count != out.size()) return std::nullopt;
  return out;
}

std::vector<uint8_t> crypto_recovery_seal(const RecoverySecret& secret, std::span<const uint8_t, 32> book_key) {
  Key32 k = crypto_derive_key(secret, as_bytes(kRecoveryWrapLabel));
  return crypto_seal(k, book_key, as_bytes(kRecoveryLabel));
}

tl::expected<Key32, CryptoError> crypto_recovery_open(const RecoverySecret& secret, std::span<const uint8_t> sealed) {
  Key32 k = crypto_derive_key(secret, as_bytes(kRecoveryWrapLabel));
  auto plain = crypto_open(k, sealed, as_bytes(kRecoveryLabel));
  if (!plain) return tl::unexpected(plain.error());
  if (plain->size() != 32) return tl::unexpected(CryptoError::not_a_key);
  return Key32(std::span<const uint8_t, 32>(plain->data(), 32));
}

Key32 crypto_recovery_check(const RecoverySecret& secret) {
  return crypto_derive_key(secret, as_bytes(kRecoveryCheckLabel));
}

std::vector<uint8_t> recovery_handoff_binding(std::string_view service_address, std::string_view account) {
  std::vector<uint8_t> b(kLocalHandoffLabel.begin(), kLocalHandoffLabel.end());
  auto with_length = [&b](std::string_view s) {
    uint64_t n = s.size();
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(n >> shift));
    b.insert(b.end(), s.begin(), s.end());
  };
  with_length(service_address);
  with_length(account);
  return b;
}

std::string recovery_handoff_entry_name(std::string_view service_address, std::string_view account) {
  return std::string(kHandoffEntryPrefix) + crypto_sha256(recovery_handoff_binding(service_address, account));
}

namespace {
Key32 handoff_key(std::span<const uint8_t, 32> book_key) {
  return crypto_derive_key(book_key, as_bytes(kRecoveryHandoffLabel));
}
AccountError damaged() { return account_error_from_kind("damaged"); }
}  // namespace

tl::expected<std::optional<Pending>, AccountError> recovery_handoff_open(SecretStore& store,
                                                                        std::string_view service_address,
                                                                        std::string_view account,
                                                                        std::span<const uint8_t, 32> book_key) {
  auto entry = store.read(recovery_handoff_entry_name(service_address, account));
  if (!entry) return tl::unexpected(account_error_from_kind("network"));
  if (!*entry || **entry == "null") return std::optional<Pending>();
  // Every failure below becomes a bare "damaged": the texts involved hold a recovery code, so no reason
  // that could quote one is kept.
  auto sealed = base64_decode(**entry);
  if (!sealed) return tl::unexpected(damaged());
  auto plain = crypto_open(handoff_key(book_key), *sealed, recovery_handoff_binding(service_address, account));
  if (!plain) return tl::unexpected(damaged());
  auto pending = stored_key_from_json(plain->span());
  plain->clear();
  if (!pending) return tl::unexpected(damaged());
  auto secret = crypto_base32_decode(pending->key);
  if (!secret) return tl::unexpected(damaged());
  std::string canonical = crypto_recovery_code_text(*secret);
  bool same_text = canonical == pending->key;
  secure_zero(canonical.data(), canonical.size());
  if (!same_text) return tl::unexpected(damaged());
  auto opened = crypto_recovery_open(*secret, pending->wrapped_key);
  if (!opened || !equal_ct(opened->span(), book_key)) return tl::unexpected(damaged());
  return std::optional<Pending>(std::move(*pending));
}

tl::expected<void, AccountError> recovery_handoff_seal(SecretStore& store, std::string_view service_address,
                                                       std::string_view account, std::span<const uint8_t, 32> book_key,
                                                       const std::optional<Pending>& pending) {
  std::string value = "null";
  if (pending) {
    SecretBytes json = pending_to_json(*pending);
    value = base64_encode(crypto_seal(handoff_key(book_key), json.span(),
                                      recovery_handoff_binding(service_address, account)));
  }
  const std::string name = recovery_handoff_entry_name(service_address, account);
  if (!store.write(name, value)) return tl::unexpected(account_error_from_kind("network"));
  auto back = store.read(name);
  if (!back || !*back || **back != value) return tl::unexpected(account_error_from_kind("network"));
  return {};
}

}  // namespace quil::account
