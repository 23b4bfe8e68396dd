#include "quil/account/book.h"

#include <sodium.h>

#include "quil/base/bytes.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"

namespace quil::account {

namespace {
std::vector<uint8_t> book_ad(std::string_view account, int64_t version) {
  std::vector<uint8_t> ad(kBookLabel.begin(), kBookLabel.end());
  ad.insert(ad.end(), account.begin(), account.end());
  auto v = static_cast<uint64_t>(version);  // two's complement, big-endian
  for (int shift = 56; shift >= 0; shift -= 8) ad.push_back(static_cast<uint8_t>(v >> shift));
  return ad;
}

std::vector<uint8_t> picture_ad(std::string_view account, std::string_view slot) {
  std::vector<uint8_t> ad(kPictureLabel.begin(), kPictureLabel.end());
  ad.insert(ad.end(), account.begin(), account.end());
  ad.insert(ad.end(), slot.begin(), slot.end());
  return ad;
}

// The digest's first `bytes` bytes in lower-case hex.
std::string slot_digest(std::string_view label, std::span<const uint8_t, 32> key, std::string_view id, size_t bytes) {
  quil::sodium_require();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, as_bytes(label).data(), label.size());
  crypto_hash_sha256_update(&st, key.data(), key.size());
  crypto_hash_sha256_update(&st, as_bytes(id).data(), id.size());
  uint8_t d[32];
  crypto_hash_sha256_final(&st, d);
  secure_zero(&st, sizeof st);  // it has seen the book key
  return hex_encode(d, bytes);
}
}  // namespace

std::vector<uint8_t> crypto_book_seal(std::span<const uint8_t, 32> book_key, std::string_view account, int64_t version,
                                      std::span<const uint8_t> body) {
  return crypto_seal(book_key, body, book_ad(account, version));
}

tl::expected<SecretBytes, CryptoError> crypto_book_open(std::span<const uint8_t, 32> book_key, std::string_view account,
                                                        int64_t version, std::span<const uint8_t> box) {
  return crypto_open(book_key, box, book_ad(account, version));
}

std::string pictures_slot_digest(std::span<const uint8_t, 32> book_key, std::string_view computer_id) {
  return slot_digest(kPictureSlotLabel, book_key, computer_id, 16);
}

std::string live_slot_digest(std::span<const uint8_t, 32> book_key, std::string_view computer_id) {
  return slot_digest(kLiveSlotLabel, book_key, computer_id, 32);
}

std::unordered_map<std::string, std::string> collect_string_map(std::span<const std::string> ids,
                                                                std::span<const uint8_t, 32> book_key) {
  std::unordered_map<std::string, std::string> slots;
  for (const auto& id : ids) slots[live_slot_digest(book_key, id)] = id;
  return slots;
}

std::string pictures_slot_name(std::string_view slot) { return std::string(kPicturePathPrefix) + std::string(slot); }

std::vector<uint8_t> pictures_seal(std::span<const uint8_t, 32> book_key, std::string_view account,
                                   std::string_view slot, std::span<const uint8_t> jpeg) {
  return crypto_seal(book_key, jpeg, picture_ad(account, slot));
}

tl::expected<SecretBytes, CryptoError> pictures_open(std::span<const uint8_t, 32> book_key, std::string_view account,
                                                     std::string_view slot, std::span<const uint8_t> box) {
  return crypto_open(book_key, box, picture_ad(account, slot));
}

std::string pictures_content_hash(std::span<const uint8_t> bytes) { return crypto_sha256(bytes).substr(0, 32); }

bool pictures_hash_text(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace quil::account
