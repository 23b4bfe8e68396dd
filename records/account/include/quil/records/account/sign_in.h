#pragma once
// The replies of the password steps: sign-in, sign-up, password reset, two-factor set-up and the
// re-authenticated steps (switching two-factor off, deleting the account). Each step that checks a
// password is an OPAQUE exchange whose middle reply is a `Started`: five forms, one per kind of step,
// all named "Started" in reading errors. The step's handle ("login" or "pending") goes back unchanged
// in the next body (sign_in_bodies.h).
//
//   reply of                                        record              reader
//   "/v1/auth/login"                                SignInStarted       sign_in_started_from_json
//   "/v1/auth/login/finish"                         SignIn              sign_in_from_json
//   "/v1/auth/signup"                               SignupStarted       signup_started_from_json
//   "/v1/auth/signup/verify"                        SignupVerification  signup_verification_from_json
//   "/v1/auth/signup/totp", "/v1/auth/totp/confirm" Backup              backup_from_json
//   "/v1/auth/password/reset"                       ResetStarted        pending_from_json
//   "/v1/auth/password/reset/verify"                Verified            verified_from_json
//   "/v1/auth/totp/setup"                           TotpStarted         totp_started_from_json
//   "/v1/auth/totp/disable/start", "/v1/account/delete"
//                                                   ReauthStarted       reauth_started_from_json
//
// Every reader takes the whole reply body (text or bytes) and gives the record or the reading error;
// callers only use the fact that it failed. No member here is optional: null is refused everywhere.
// Byte strings are canonical base64 of any length (the OPAQUE client knows the message sizes).
//
// `SignIn`'s flag reads from "totpRequired" or "totp_required" (both at once: "duplicate field
// `totpRequired`") and is true when absent. The front end gets `SignIn` and `SignupVerification` under
// its own camelCase keys:
//   sign_in_to_value              {"challenge":"c","totpRequired":true}
//   signup_verification_to_value  {"canSkipTotp":false,"secret":"..","uri":"otpauth://.."}
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"

namespace quil::account {

struct SignInStarted {
  std::string login;          // the sign-in step's handle
  std::vector<uint8_t> ke2;   // the server's second OPAQUE message
  bool operator==(const SignInStarted&) const = default;
};
constexpr auto json_record(json::Tag<SignInStarted>) {
  return json::record<SignInStarted>("Started", json::Unknown::skip, json::field<&SignInStarted::login>("login"),
                                     json::field<&SignInStarted::ke2, json::Base64>("ke2"));
}

struct SignupStarted {
  std::string pending;
  std::vector<uint8_t> registration_response;
  bool operator==(const SignupStarted&) const = default;
};
constexpr auto json_record(json::Tag<SignupStarted>) {
  return json::record<SignupStarted>(
      "Started", json::Unknown::skip, json::field<&SignupStarted::pending>("pending"),
      json::field<&SignupStarted::registration_response, json::Base64>("registration_response"));
}

struct TotpStarted {
  std::string pending;
  std::string totp_secret;  // shown to the person
  std::string otpauth_uri;  // shown as a QR code
  std::vector<uint8_t> ke2;
  bool operator==(const TotpStarted&) const = default;
};
constexpr auto json_record(json::Tag<TotpStarted>) {
  return json::record<TotpStarted>("Started", json::Unknown::skip, json::field<&TotpStarted::pending>("pending"),
                                   json::field<&TotpStarted::totp_secret>("totp_secret"),
                                   json::field<&TotpStarted::otpauth_uri>("otpauth_uri"),
                                   json::field<&TotpStarted::ke2, json::Base64>("ke2"));
}

struct ReauthStarted {
  std::string pending;
  std::vector<uint8_t> ke2;
  bool operator==(const ReauthStarted&) const = default;
};
constexpr auto json_record(json::Tag<ReauthStarted>) {
  return json::record<ReauthStarted>("Started", json::Unknown::skip, json::field<&ReauthStarted::pending>("pending"),
                                     json::field<&ReauthStarted::ke2, json::Base64>("ke2"));
}

struct ResetStarted {
  std::string pending;
  bool operator==(const ResetStarted&) const = default;
};
constexpr auto json_record(json::Tag<ResetStarted>) {
  return json::record<ResetStarted>("Started", json::Unknown::skip, json::field<&ResetStarted::pending>("pending"));
}

struct SignIn {
  std::string challenge;      // the second step's handle
  bool totp_required = true;  // false: the second step runs at once with an empty code
  bool operator==(const SignIn&) const = default;
};
constexpr auto json_record(json::Tag<SignIn>) {
  return json::record<SignIn>("SignIn", json::Unknown::skip, json::field<&SignIn::challenge>("challenge"),
                              json::field<&SignIn::totp_required>("totpRequired").alias("totp_required").dflt());
}

struct SignupVerification {
  std::string totp_secret;
  std::string otpauth_uri;
  bool can_skip_totp = false;
  bool operator==(const SignupVerification&) const = default;
};
constexpr auto json_record(json::Tag<SignupVerification>) {
  return json::record<SignupVerification>("SignupVerification", json::Unknown::skip,
                                          json::field<&SignupVerification::totp_secret>("totp_secret"),
                                          json::field<&SignupVerification::otpauth_uri>("otpauth_uri"),
                                          json::field<&SignupVerification::can_skip_totp>("can_skip_totp").dflt());
}

struct Verified {
  std::vector<uint8_t> registration_response;
  bool operator==(const Verified&) const = default;
};
constexpr auto json_record(json::Tag<Verified>) {
  return json::record<Verified>("Verified", json::Unknown::skip,
                                json::field<&Verified::registration_response, json::Base64>("registration_response"));
}

struct Backup {
  std::vector<std::string> backup_codes;  // in order; may be empty
  bool operator==(const Backup&) const = default;
};
constexpr auto json_record(json::Tag<Backup>) {
  return json::record<Backup>("Backup", json::Unknown::skip, json::field<&Backup::backup_codes>("backup_codes"));
}

QUIL_ACCOUNT_BODY_READER(sign_in_started_from_json, SignInStarted)
QUIL_ACCOUNT_BODY_READER(sign_in_from_json, SignIn)
QUIL_ACCOUNT_BODY_READER(signup_started_from_json, SignupStarted)
QUIL_ACCOUNT_BODY_READER(signup_verification_from_json, SignupVerification)
QUIL_ACCOUNT_BODY_READER(backup_from_json, Backup)
QUIL_ACCOUNT_BODY_READER(pending_from_json, ResetStarted)
QUIL_ACCOUNT_BODY_READER(verified_from_json, Verified)
QUIL_ACCOUNT_BODY_READER(totp_started_from_json, TotpStarted)
QUIL_ACCOUNT_BODY_READER(reauth_started_from_json, ReauthStarted)

json::Value sign_in_to_value(const SignIn& s);
json::Value signup_verification_to_value(const SignupVerification& v);

}  // namespace quil::account
