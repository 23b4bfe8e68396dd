#pragma once
// The text of a sign-in QR code: a `Payload` written as compact JSON by the new device and read back by
// the device that scans it. Two kinds: "quil-account-qr-v1" (sign-in only: the first four members) and
// "quil-account-book-qr-v1", which adds the four members that hand the address book over.
//
//   payload_write_json({"quil-account-qr-v1", "https://acc", "<challenge>", "<scan token>"})
//     {"kind":"quil-account-qr-v1","origin":"https://acc","challenge":"<challenge>","scan_token":"<scan token>"}
//   qr_payload_from_json(text)   the record, or the reader's error
//
// Unlike every account reply, a payload refuses members it does not know ("unknown field `x`, expected
// one of `kind`, `origin`, ..."): a scanned text is either ours or refused. The reader checks no
// forms; the scanning side checks lengths, digits and the origin, and turns any failure into
// "invalid-code".
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"

namespace quil::account {

inline constexpr std::string_view kPayloadKindSignIn = "quil-account-qr-v1";
inline constexpr std::string_view kPayloadKindBook = "quil-account-book-qr-v1";

struct Payload {
  std::string kind;
  std::string origin;      // the account server's base address the new device uses
  std::string challenge;   // the QR sign-in's id
  std::string scan_token;
  // Address-book kind only; empty otherwise (absent when read, left out when written).
  SecretBytes secret;           // 64 hexadecimal digits: the key of the proof's MAC; wiped
  std::string target_wrap_key;  // standard base64 of the new device's 32-byte wrap public key
  std::string generation;
  std::string expires_at;
  bool operator==(const Payload&) const = default;
};

constexpr auto json_record(json::Tag<Payload>) {
  return json::record<Payload>(
      "Payload", json::Unknown::refuse, json::field<&Payload::kind>("kind"), json::field<&Payload::origin>("origin"),
      json::field<&Payload::challenge>("challenge"), json::field<&Payload::scan_token>("scan_token"),
      empty_text_omitted<&Payload::secret, SecretText>("secret"),
      empty_text_omitted<&Payload::target_wrap_key>("target_wrap_key"),
      empty_text_omitted<&Payload::generation>("generation"),
      empty_text_omitted<&Payload::expires_at>("expires_at"));
}

inline tl::expected<Payload, json::Error> qr_payload_from_json(std::string_view text) {
  return read_body<Payload>(text);
}
inline std::string payload_write_json(const Payload& p) { return json::to_text(p); }

}  // namespace quil::account
