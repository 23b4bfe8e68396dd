#pragma once
// The QR sign-in's own replies and the values the desktop hands its front end about them. The names
// `Capabilities`, `Started`, `Status` and `Preview` are used by other account areas too, so this group
// keeps them in the namespace `qr`.
//
//   qr::qr_capabilities_from_json(R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":60})")
//   qr::qr_started_from_json(R"({"challenge":"..","scan_token":"..","expires_at":".."})")
//   qr::qr_status_from_json(R"({"state":"pending","expires_at":".."})")
//   qr::qr_preview_from_json(body)       15 members, the first 7 required, the other 8 default
//                                        when absent (null is refused like any non-string)
//
//   qr_capabilities_to_value(c)  {"book_binding_v1":true,"login_v1":true,"ttl_seconds":60}
//   qr_display_to_value(d)       {"expires_at":..,"payload":..,"request":..,"safe_deadline_ms":..}
//   qr_preview_to_value(p)       the seven shown members only; "owner" is the approver's own handle
//   qr_status_to_value(s)        {"expires_at":..,"state":..}
// Values keep their keys in byte order; the command that returns one adds "ok": true beside them.
//
// Every reader takes the whole reply (object or array form, then only white space) and checks no
// value: what each side requires of the texts is checked by the account client.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"
#include "quil/records/account/payload.h"

namespace quil::account::qr {

// The scopes an inspection asks for: sign-in only, or sign-in with the address book.
inline constexpr std::string_view kScopeSignIn = "account-v1";
inline constexpr std::string_view kScopeBook = "account-book-v1";

// Reply of "/v1/auth/qr/capabilities".
struct Capabilities {
  bool login_v1 = false;         // the server offers QR sign-in
  bool book_binding_v1 = false;  // ... and the hand-over of the address book with it
  uint64_t ttl_seconds = 0;      // lifetime of a QR sign-in
  bool operator==(const Capabilities&) const = default;
};

constexpr auto json_record(json::Tag<Capabilities>) {
  return json::record<Capabilities>("Capabilities", json::Unknown::skip,
                                    json::field<&Capabilities::login_v1>("login_v1"),
                                    json::field<&Capabilities::book_binding_v1>("book_binding_v1"),
                                    json::field<&Capabilities::ttl_seconds>("ttl_seconds"));
}

// Reply of "/v1/auth/qr", the start of a QR sign-in.
struct Started {
  std::string challenge;   // the request's id: the approver names it in its paths
  std::string scan_token;  // carried to the approver by the QR code
  std::string expires_at;  // the server's notation, never parsed
  bool operator==(const Started&) const = default;
};

constexpr auto json_record(json::Tag<Started>) {
  return json::record<Started>("Started", json::Unknown::skip, json::field<&Started::challenge>("challenge"),
                               json::field<&Started::scan_token>("scan_token"),
                               json::field<&Started::expires_at>("expires_at"));
}

// Reply of the status request. The state is the server's word, passed on unchanged: the front end asks
// again on "pending", finishes on "approved" and shows anything else as expired.
struct Status {
  std::string state;
  std::string expires_at;
  bool operator==(const Status&) const = default;
};

constexpr auto json_record(json::Tag<Status>) {
  return json::record<Status>("Status", json::Unknown::skip, json::field<&Status::state>("state"),
                              json::field<&Status::expires_at>("expires_at"));
}

// Reply of the inspection: what the approving device would approve.
struct Preview {
  std::string preview;  // opaque; hashed into the proof and sent back unchanged, never shown
  std::string target_name;
  std::string target_platform;
  std::string account_id;
  std::string account_email;
  std::string expires_at;
  std::string scope;
  // Needed for the address-book scope only.
  std::string generation;
  std::vector<uint8_t> target_wrap_key;
  std::string target_jkt;
  std::string approver_session;
  std::string approver_device;
  std::string approver_jkt;
  std::string scan_hash;
  std::string owner;  // the server's value is replaced by the approver's own handle
  bool operator==(const Preview&) const = default;
};

constexpr auto json_record(json::Tag<Preview>) {
  return json::record<Preview>(
      "Preview", json::Unknown::skip, json::field<&Preview::preview>("preview"),
      json::field<&Preview::target_name>("target_name"), json::field<&Preview::target_platform>("target_platform"),
      json::field<&Preview::account_id>("account_id"), json::field<&Preview::account_email>("account_email"),
      json::field<&Preview::expires_at>("expires_at"), json::field<&Preview::scope>("scope"),
      json::field<&Preview::generation>("generation").dflt(),
      json::field<&Preview::target_wrap_key, json::Base64>("target_wrap_key").dflt(),
      json::field<&Preview::target_jkt>("target_jkt").dflt(),
      json::field<&Preview::approver_session>("approver_session").dflt(),
      json::field<&Preview::approver_device>("approver_device").dflt(),
      json::field<&Preview::approver_jkt>("approver_jkt").dflt(),
      json::field<&Preview::scan_hash>("scan_hash").dflt(), json::field<&Preview::owner>("owner").dflt());
}

// The result of starting a QR sign-in, for the front end.
struct Display {
  std::string request;           // the request's id
  std::string payload;           // the `Payload` as compact JSON: the text shown as the QR code
  std::string expires_at;        // the server's expiry text
  int64_t safe_deadline_ms = 0;  // the deadline in wall-clock milliseconds since 1970
  bool operator==(const Display&) const = default;
};

constexpr auto json_record(json::Tag<Display>) {
  return json::record<Display>("Display", json::Unknown::skip, json::field<&Display::request>("request"),
                               json::field<&Display::payload>("payload"),
                               json::field<&Display::expires_at>("expires_at"),
                               json::field<&Display::safe_deadline_ms>("safe_deadline_ms"));
}

QUIL_ACCOUNT_BODY_READER(qr_capabilities_from_json, Capabilities)
QUIL_ACCOUNT_BODY_READER(qr_started_from_json, Started)
QUIL_ACCOUNT_BODY_READER(qr_status_from_json, Status)
QUIL_ACCOUNT_BODY_READER(qr_preview_from_json, Preview)
inline tl::expected<Status, json::Error> qr_status_deserialize(std::string_view body) {
  return read_body<Status>(body);
}

// Appends the payload's compact JSON to `out`: the text a QR start shows.
inline void qr_payload_write(const Payload& p, std::string& out) { out += payload_write_json(p); }

inline json::Value qr_capabilities_to_value(const Capabilities& c) { return json::to_value(c); }
inline json::Value qr_status_to_value(const Status& s) { return json::to_value(s); }
inline json::Value qr_display_to_value(const Display& d) { return json::to_value(d); }
// Seven members only: the preview text, the keys, the thumbprints and the hashes stay in the client.
inline json::Value qr_preview_to_value(const Preview& p) {
  json::Value v = json::Object{};
  v.set("target_name", p.target_name);
  v.set("target_platform", p.target_platform);
  v.set("account_id", p.account_id);
  v.set("account_email", p.account_email);
  v.set("expires_at", p.expires_at);
  v.set("scope", p.scope);
  v.set("owner", p.owner);
  return v;
}

}  // namespace quil::account::qr
