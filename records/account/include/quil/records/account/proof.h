#pragma once
// The approval proof of a QR sign-in that hands the address book over. The approving device fills it
// and sends it under "book" of its confirmation; the server passes it to the new device as "qr_book"
// of the token reply, where the new device checks it and unwraps the address-book key from it.
//
//   proof_deserialize(text or bytes)  object or array form of the fourteen members, nothing after it
//   proof_to_json_value(p)            an object of all fourteen members, keys in byte order:
//                                     {"account_id":..,"approver_device":..,...,"wrapped_key":..}
//
// The reader checks no value and no length (a 32-byte key, a 104-byte wrapped key, a non-negative
// version): the new device checks them after reading, and the MAC covers the rest.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"

namespace quil::account {

inline constexpr std::string_view kProofScope = "account-book-v1";

struct Proof {
  std::string scope;             // always "account-book-v1"
  std::string account_id;
  std::string approver_session;
  std::string approver_device;
  std::string approver_jkt;      // the approving device's key thumbprint
  std::string target_jkt;        // the new device's key thumbprint
  std::vector<uint8_t> target_wrap_key;  // the new device's 32-byte wrap public key
  std::string generation;
  std::string expires_at;
  std::string scan_hash;         // hex SHA-256 of the QR code's scan token
  std::string preview_hash;      // hex SHA-256 of the preview text the approver saw
  int64_t book_version = 0;
  std::vector<uint8_t> wrapped_key;  // the address-book key wrapped to target_wrap_key (104 bytes)
  std::vector<uint8_t> mac;          // HMAC-SHA-256 under the QR secret (32 bytes), set last
  bool operator==(const Proof&) const = default;
};

constexpr auto json_record(json::Tag<Proof>) {
  return json::record<Proof>("Proof", json::Unknown::skip, json::field<&Proof::scope>("scope"),
                             json::field<&Proof::account_id>("account_id"),
                             json::field<&Proof::approver_session>("approver_session"),
                             json::field<&Proof::approver_device>("approver_device"),
                             json::field<&Proof::approver_jkt>("approver_jkt"),
                             json::field<&Proof::target_jkt>("target_jkt"),
                             json::field<&Proof::target_wrap_key, json::Base64>("target_wrap_key"),
                             json::field<&Proof::generation>("generation"),
                             json::field<&Proof::expires_at>("expires_at"),
                             json::field<&Proof::scan_hash>("scan_hash"),
                             json::field<&Proof::preview_hash>("preview_hash"),
                             json::field<&Proof::book_version>("book_version"),
                             json::field<&Proof::wrapped_key, json::Base64>("wrapped_key"),
                             json::field<&Proof::mac, json::Base64>("mac"));
}

QUIL_ACCOUNT_BODY_READER(proof_deserialize, Proof)
inline json::Value proof_to_json_value(const Proof& p) { return json::to_value(p); }

}  // namespace quil::account
