#pragma once
// Who is signed in, and with which tokens: `Me` (reply of GET "/v1/me", and a member of every token
// reply), `Tokens` (reply of the refresh, of the second sign-in step, of the sign-up finish and of the
// QR sign-in finish) and `PresenceTicket` (reply of "/v1/network/presence").
//
//   me_from_json(body)        {"id":"a1","email":"e@x","name":"N","initials":"N","address_book":"locked"}
//                             reads with totp_enabled true and can_disable_totp false
//   tokens_from_json(body)    {"access_token":..,"refresh_token":..,"expires_in":3600,"me":{..},"qr_book":null}
//   me_to_json_value(me)      the front end's account value: all seven members, keys in byte order
//   me_to_json_text(me)       the same members as compact text in declaration order (the `auth_me` reply)
//
// The two token texts are secrets: they are read straight into wiping buffers, and a reading error of
// a token reply must not be logged (callers turn it into the kind "network" and drop it).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/records/account/fields.h"
#include "quil/records/account/proof.h"

namespace quil::account {

struct Me {
  std::string id;
  std::string email;
  std::string name;
  std::string initials;
  std::string address_book;  // "unlocked", "locked", or whatever the server reports
  bool totp_enabled = true;
  bool can_disable_totp = false;
  bool operator==(const Me&) const = default;
};

constexpr auto json_record(json::Tag<Me>) {
  return json::record<Me>("Me", json::Unknown::skip, json::field<&Me::id>("id"), json::field<&Me::email>("email"),
                          json::field<&Me::name>("name"), json::field<&Me::initials>("initials"),
                          json::field<&Me::address_book>("address_book"),
                          json::field<&Me::totp_enabled>("totp_enabled").dflt(),
                          json::field<&Me::can_disable_totp>("can_disable_totp").dflt());
}

struct Tokens {
  SecretBytes access_token;
  SecretBytes refresh_token;
  uint64_t expires_in = 0;  // seconds from receipt
  Me me;
  std::optional<Proof> qr_book;  // only after a QR sign-in that hands the address book over
};

constexpr auto json_record(json::Tag<Tokens>) {
  return json::record<Tokens>("Tokens", json::Unknown::skip,
                              json::field<&Tokens::access_token, SecretText>("access_token"),
                              json::field<&Tokens::refresh_token, SecretText>("refresh_token"),
                              json::field<&Tokens::expires_in>("expires_in"), json::field<&Tokens::me>("me"),
                              json::field<&Tokens::qr_book>("qr_book").dflt());
}

// The body of POST "/v1/auth/refresh": {"refresh_token":".."}.
struct RefreshBody {
  SecretBytes refresh_token;
};

constexpr auto json_record(json::Tag<RefreshBody>) {
  return json::record<RefreshBody>("RefreshBody", json::Unknown::skip,
                                   json::field<&RefreshBody::refresh_token, SecretText>("refresh_token"));
}

struct PresenceTicket {
  std::vector<uint8_t> ticket;  // opaque to the desktop
  uint64_t expires_in = 0;
  bool operator==(const PresenceTicket&) const = default;
};

constexpr auto json_record(json::Tag<PresenceTicket>) {
  return json::record<PresenceTicket>("PresenceTicket", json::Unknown::skip,
                                      json::field<&PresenceTicket::ticket, json::Base64>("ticket"),
                                      json::field<&PresenceTicket::expires_in>("expires_in"));
}

QUIL_ACCOUNT_BODY_READER(me_from_json, Me)
QUIL_ACCOUNT_BODY_READER(tokens_from_json, Tokens)
QUIL_ACCOUNT_BODY_READER(presence_ticket_from_json, PresenceTicket)

inline json::Value me_to_json_value(const Me& me) { return json::to_value(me); }
inline std::string me_to_json_text(const Me& me) { return json::to_text(me); }

}  // namespace quil::account
