#pragma once
// The address-book body and the computers' pictures, sealed under the address-book key and bound to
// their context (account, version, slot), and the slot names under which the server files pictures and
// live lanes: digests, so that no computer id is ever seen in clear.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/crypto.h"

namespace quil::account {

inline constexpr std::string_view kBookLabel = "quilmar-address-book-v1";  // 23
inline constexpr std::string_view kPictureLabel = "quilmar-picture";       // 15
inline constexpr std::string_view kPictureSlotLabel = "quilmar-picture-slot";  // 20
inline constexpr std::string_view kLiveSlotLabel = "quilmar-live-slot";    // 17
static_assert(kBookLabel.size() == 23 && kPictureLabel.size() == 15 && kPictureSlotLabel.size() == 20 &&
              kLiveSlotLabel.size() == 17);

inline constexpr std::string_view kPicturePathPrefix = "/v1/address-book/pictures/";

// Book body: associated data = label | account text | version (8 bytes, big-endian).
std::vector<uint8_t> crypto_book_seal(std::span<const uint8_t, 32> book_key, std::string_view account, int64_t version,
                                      std::span<const uint8_t> body);
tl::expected<SecretBytes, CryptoError> crypto_book_open(std::span<const uint8_t, 32> book_key, std::string_view account,
                                                        int64_t version, std::span<const uint8_t> box);

// SHA-256 over label | book key | computer id: a picture slot is its first 16 bytes (32 lower-case hex
// digits), a live slot all 32 (64 digits).
std::string pictures_slot_digest(std::span<const uint8_t, 32> book_key, std::string_view computer_id);
std::string live_slot_digest(std::span<const uint8_t, 32> book_key, std::string_view computer_id);
// Slot name -> computer id for the live lanes of `ids` (a later id with the same slot replaces one before).
std::unordered_map<std::string, std::string> collect_string_map(std::span<const std::string> ids,
                                                                std::span<const uint8_t, 32> book_key);
std::string pictures_slot_name(std::string_view slot);  // "/v1/address-book/pictures/<slot>"

// Picture: associated data = label | account text | the slot's 32 hex characters.
std::vector<uint8_t> pictures_seal(std::span<const uint8_t, 32> book_key, std::string_view account,
                                   std::string_view slot, std::span<const uint8_t> jpeg);
tl::expected<SecretBytes, CryptoError> pictures_open(std::span<const uint8_t, 32> book_key, std::string_view account,
                                                     std::string_view slot, std::span<const uint8_t> box);
// The first 16 bytes of SHA-256 over the JPEG, as 32 lower-case hex digits: the book's `wallpaper`.
std::string pictures_content_hash(std::span<const uint8_t> bytes);
// A text that can be a content hash (or a picture slot): exactly 32 lower-case hex digits.
bool pictures_hash_text(std::string_view s);

}  // namespace quil::account
