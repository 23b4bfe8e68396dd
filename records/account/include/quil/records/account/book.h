#pragma once
// The address book and its keys as they travel: the sealed book with its version, a computer's
// sealed picture, this device's key state, the recovery-sealed key, and the book-trust record that the
// account client keeps in the credential store. Byte members are opaque here: their lengths and what
// opens them belong to the code that uses the records.
//
//   reply of / kept in                      record       reader
//   GET "/v1/address-book"                  BookBody     book_body_from_json     {"version":7,"blob":"<base64>"}
//   PUT "/v1/address-book"                  Saved        saved_from_json         {"version":8}
//   GET "/v1/keys/recovery" (unlock)        Wrapped      wrapped_from_json       {"wrapped_key":"<base64>"}
//   GET "/v1/keys/recovery" (record check)  Stored       stored_from_json        the same form, its own name
//   GET "/v1/address-book/pictures/<slot>"  PictureBody  picture_body_from_json  {"blob":"<base64>"}
//   GET "/v1/keys"                          Keys         account_keys_from_json  {"status":"active","device_key":..,"recovery":true}
//   credential entry "book-trust-<digest>"  Trust        trust_from_json         {"fingerprint":"<64 hex>","version":3}
//
// Bodies written: book_body_write {"version":-1,"blob":"AAAA"}; wrapped_write {"wrapped_key":..} (first
// set-up, device approval); recovery_body_write {"wrapped_key":..,"check":..} (recovery unlock and
// recovery record); trust_to_json.
//
// `Keys`'s device_key may also be left off the end of the array form, so ["active"] fails for the
// missing "recovery": "invalid length 2, expected struct Keys with 3 elements".
//
// The key store's state for the front end (`book_status`), tagged by "state", keys in byte order:
//   {"state":"setup"}   {"code":"123 456","recovery":false,"state":"locked"}   {"recovery":true,"state":"unlocked"}
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"

namespace quil::account {

struct BookBody {
  int64_t version = 0;
  std::vector<uint8_t> blob;  // the book sealed under the book key, bound to the account and version
  bool operator==(const BookBody&) const = default;
};
constexpr auto json_record(json::Tag<BookBody>) {
  return json::record<BookBody>("BookBody", json::Unknown::skip, json::field<&BookBody::version>("version"),
                                json::field<&BookBody::blob, json::Base64>("blob"));
}

struct Saved {
  int64_t version = 0;  // the version under which the server stored the book
  bool operator==(const Saved&) const = default;
};
constexpr auto json_record(json::Tag<Saved>) {
  return json::record<Saved>("Saved", json::Unknown::skip, json::field<&Saved::version>("version"));
}

// The recovery-sealed book key, as the recovery unlock reads it.
struct Wrapped {
  std::vector<uint8_t> wrapped_key;
  bool operator==(const Wrapped&) const = default;
};
constexpr auto json_record(json::Tag<Wrapped>) {
  return json::record<Wrapped>("Wrapped", json::Unknown::skip,
                               json::field<&Wrapped::wrapped_key, json::Base64>("wrapped_key"));
}

// The same reply as the recovery-record check reads it.
struct Stored {
  std::vector<uint8_t> wrapped_key;
  bool operator==(const Stored&) const = default;
};
constexpr auto json_record(json::Tag<Stored>) {
  return json::record<Stored>("Stored", json::Unknown::skip,
                              json::field<&Stored::wrapped_key, json::Base64>("wrapped_key"));
}

struct PictureBody {
  std::vector<uint8_t> blob;  // the sealed picture
  bool operator==(const PictureBody&) const = default;
};
constexpr auto json_record(json::Tag<PictureBody>) {
  return json::record<PictureBody>("PictureBody", json::Unknown::skip,
                                   json::field<&PictureBody::blob, json::Base64>("blob"));
}

struct Keys {
  std::string status;                           // "active", or waiting for approval
  std::optional<std::vector<uint8_t>> device_key;  // the book key wrapped to this device
  bool recovery = false;                        // the account has a recovery key
  bool operator==(const Keys&) const = default;
};
constexpr auto json_record(json::Tag<Keys>) {
  return json::record<Keys>("Keys", json::Unknown::skip, json::field<&Keys::status>("status"),
                            json::field<&Keys::device_key, json::Optional<json::Base64>>("device_key").dflt(),
                            json::field<&Keys::recovery>("recovery"));
}

struct Trust {
  std::string fingerprint;  // hex SHA-256 continuity digest of the book key
  int64_t version = 0;      // the highest book version accepted with that key
  bool operator==(const Trust&) const = default;
};
constexpr auto json_record(json::Tag<Trust>) {
  return json::record<Trust>("Trust", json::Unknown::skip, json::field<&Trust::fingerprint>("fingerprint"),
                             json::field<&Trust::version>("version"));
}

// Body of the recovery unlock and of storing the recovery record.
struct RecoveryBody {
  std::vector<uint8_t> wrapped_key;
  std::vector<uint8_t> check;  // the recovery code's 32-byte check value
};
constexpr auto json_record(json::Tag<RecoveryBody>) {
  return json::record<RecoveryBody>("RecoveryBody", json::Unknown::skip,
                                    json::field<&RecoveryBody::wrapped_key, json::Base64>("wrapped_key"),
                                    json::field<&RecoveryBody::check, json::Base64>("check"));
}

QUIL_ACCOUNT_BODY_READER(book_body_from_json, BookBody)
QUIL_ACCOUNT_BODY_READER(saved_from_json, Saved)
QUIL_ACCOUNT_BODY_READER(wrapped_from_json, Wrapped)
QUIL_ACCOUNT_BODY_READER(stored_from_json, Stored)
QUIL_ACCOUNT_BODY_READER(picture_body_from_json, PictureBody)
QUIL_ACCOUNT_BODY_READER(account_keys_from_json, Keys)
QUIL_ACCOUNT_BODY_READER(trust_from_json, Trust)

std::string book_body_write(int64_t version, std::span<const uint8_t> blob);
std::string wrapped_write(std::span<const uint8_t> wrapped_key);
std::string recovery_body_write(std::span<const uint8_t> wrapped_key, std::span<const uint8_t> check);
inline std::string trust_to_json(const Trust& t) { return json::to_text(t); }

// The key store's state as the front end receives it, tagged by "state".
namespace key_store {
struct Setup {};  // active, no book key yet: offer the first set-up
struct Locked {   // waiting for approval or a recovery code
  std::string code;  // this device's code, "123 456"
  bool recovery = false;
};
struct Unlocked {
  bool recovery = false;
};
constexpr auto json_record(json::Tag<Setup>) {
  return json::record<Setup>("KeyStoreStatus::Setup", json::Unknown::skip).struct_variant();
}
constexpr auto json_record(json::Tag<Locked>) {
  return json::record<Locked>("KeyStoreStatus::Locked", json::Unknown::skip, json::field<&Locked::code>("code"),
                              json::field<&Locked::recovery>("recovery"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Unlocked>) {
  return json::record<Unlocked>("KeyStoreStatus::Unlocked", json::Unknown::skip,
                                json::field<&Unlocked::recovery>("recovery"))
      .struct_variant();
}
}  // namespace key_store
using KeyStoreStatus = std::variant<key_store::Setup, key_store::Locked, key_store::Unlocked>;
namespace key_store {
constexpr auto json_union(json::Tag<KeyStoreStatus>) {
  return json::tagged_union<KeyStoreStatus>("state", "KeyStoreStatus", "setup", "locked", "unlocked");
}
}  // namespace key_store

inline json::Value key_store_status_to_value(const KeyStoreStatus& status) { return json::to_value(status); }

}  // namespace quil::account
