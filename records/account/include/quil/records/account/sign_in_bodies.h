#pragma once
// The request bodies of the password steps, written with json::to_text: one compact object, members in
// declaration order, byte strings as padded base64 ("" when empty), texts escaped. What a body leaves
// out is fixed per member:
//   LoginVerifyBody, ReauthFinishBody   "code" and "backup_code" only when given (never null)
//   SignupFinishBody                    "skip_totp" only as true
//   everything else                     always written, empty texts and false flags included
//
//   json::to_text(LoginVerifyBody{"ch", {}, "bk-1", device})
//     {"challenge":"ch","backup_code":"bk-1","device":{"name":..,"platform":"windows","wrap_key":..}}
//   json::to_text(MfaConfirmBody{"p", {}, ""})      {"pending":"p","ke3":"","code":""}
//
// path                                                      body
// "/v1/auth/login"                                          LoginStartBody
// "/v1/auth/login/finish"                                   LoginFinishBody
// "/v1/auth/login/verify"                                   LoginVerifyBody
// "/v1/auth/signup"                                         SignupBody (with Consents)
// "/v1/auth/signup/record", "/v1/auth/password/reset/finish" PendingRecordBody
// "/v1/auth/signup/resend"                                  PendingBody
// "/v1/auth/signup/verify", "/v1/auth/signup/totp"          PendingCodeBody
// "/v1/auth/signup/finish"                                  SignupFinishBody
// "/v1/auth/password/reset"                                 ResetStartBody
// "/v1/auth/password/reset/verify"                          ResetVerifyBody
// "/v1/auth/totp/setup", "/v1/auth/totp/disable/start", "/v1/account/delete"
//                                                           ReauthStartBody
// "/v1/auth/totp/confirm"                                   MfaConfirmBody
// "/v1/auth/totp/disable/finish", "/v1/account/delete/finish" ReauthFinishBody
//
// When the OPAQUE client cannot finish an exchange the commands still send the step's last body, with
// "ke3" empty; the writers write what they are given.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil/base/json.h"
#include "quil/records/account/device.h"
#include "quil/records/account/fields.h"

namespace quil::account {

struct LoginStartBody {
  std::string email;
  std::vector<uint8_t> ke1;  // 96 bytes
};
constexpr auto json_record(json::Tag<LoginStartBody>) {
  return json::record<LoginStartBody>("LoginStartBody", json::Unknown::skip,
                                      json::field<&LoginStartBody::email>("email"),
                                      json::field<&LoginStartBody::ke1, json::Base64>("ke1"));
}

struct LoginFinishBody {
  std::string login;         // from SignInStarted
  std::vector<uint8_t> ke3;  // 64 bytes
};
constexpr auto json_record(json::Tag<LoginFinishBody>) {
  return json::record<LoginFinishBody>("LoginFinishBody", json::Unknown::skip,
                                       json::field<&LoginFinishBody::login>("login"),
                                       json::field<&LoginFinishBody::ke3, json::Base64>("ke3"));
}

// The commands give exactly one code: the typed text as "backup_code" when the person marked it so,
// else as "code" (the empty text when no second factor was asked for).
struct LoginVerifyBody {
  std::string challenge;  // from SignIn
  std::optional<std::string> code;
  std::optional<std::string> backup_code;
  Device device;
};
constexpr auto json_record(json::Tag<LoginVerifyBody>) {
  return json::record<LoginVerifyBody>("LoginVerifyBody", json::Unknown::skip,
                                       json::field<&LoginVerifyBody::challenge>("challenge"),
                                       json::field<&LoginVerifyBody::code>("code").omit_none(),
                                       json::field<&LoginVerifyBody::backup_code>("backup_code").omit_none(),
                                       json::field<&LoginVerifyBody::device>("device"));
}

struct Consents {
  bool terms = false;
  bool personal_data = false;
};
constexpr auto json_record(json::Tag<Consents>) {
  return json::record<Consents>("Consents", json::Unknown::skip, json::field<&Consents::terms>("terms"),
                                json::field<&Consents::personal_data>("personal_data"));
}

struct SignupBody {
  std::string email;
  std::string lang;  // the front end's language tag
  Consents consents;
  std::vector<uint8_t> registration_request;  // 32 bytes
};
constexpr auto json_record(json::Tag<SignupBody>) {
  return json::record<SignupBody>("SignupBody", json::Unknown::skip, json::field<&SignupBody::email>("email"),
                                  json::field<&SignupBody::lang>("lang"),
                                  json::field<&SignupBody::consents>("consents"),
                                  json::field<&SignupBody::registration_request, json::Base64>("registration_request"));
}

struct PendingBody {
  std::string pending;
};
constexpr auto json_record(json::Tag<PendingBody>) {
  return json::record<PendingBody>("PendingBody", json::Unknown::skip, json::field<&PendingBody::pending>("pending"));
}

struct PendingCodeBody {
  std::string pending;
  std::string code;  // the e-mail code, or the authenticator's first code
};
constexpr auto json_record(json::Tag<PendingCodeBody>) {
  return json::record<PendingCodeBody>("PendingCodeBody", json::Unknown::skip,
                                       json::field<&PendingCodeBody::pending>("pending"),
                                       json::field<&PendingCodeBody::code>("code"));
}

struct PendingRecordBody {
  std::string pending;
  std::vector<uint8_t> registration_record;  // 192 bytes
};
constexpr auto json_record(json::Tag<PendingRecordBody>) {
  return json::record<PendingRecordBody>(
      "PendingRecordBody", json::Unknown::skip, json::field<&PendingRecordBody::pending>("pending"),
      json::field<&PendingRecordBody::registration_record, json::Base64>("registration_record"));
}

struct SignupFinishBody {
  std::string pending;
  Device device;
  bool skip_totp = false;  // the person finishes without two-factor sign-in
};
constexpr auto json_record(json::Tag<SignupFinishBody>) {
  return json::record<SignupFinishBody>("SignupFinishBody", json::Unknown::skip,
                                        json::field<&SignupFinishBody::pending>("pending"),
                                        json::field<&SignupFinishBody::device>("device"),
                                        false_flag_omitted<&SignupFinishBody::skip_totp>("skip_totp"));
}

struct ResetStartBody {
  std::string email;
};
constexpr auto json_record(json::Tag<ResetStartBody>) {
  return json::record<ResetStartBody>("ResetStartBody", json::Unknown::skip,
                                      json::field<&ResetStartBody::email>("email"));
}

struct ResetVerifyBody {
  std::string pending;
  std::string code;                           // the reset's e-mail code
  std::vector<uint8_t> registration_request;  // 32 bytes
};
constexpr auto json_record(json::Tag<ResetVerifyBody>) {
  return json::record<ResetVerifyBody>(
      "ResetVerifyBody", json::Unknown::skip, json::field<&ResetVerifyBody::pending>("pending"),
      json::field<&ResetVerifyBody::code>("code"),
      json::field<&ResetVerifyBody::registration_request, json::Base64>("registration_request"));
}

struct ReauthStartBody {
  std::vector<uint8_t> ke1;  // the OPAQUE client's first message for the person's password
};
constexpr auto json_record(json::Tag<ReauthStartBody>) {
  return json::record<ReauthStartBody>("ReauthStartBody", json::Unknown::skip,
                                       json::field<&ReauthStartBody::ke1, json::Base64>("ke1"));
}

struct MfaConfirmBody {
  std::string pending;       // from TotpStarted
  std::vector<uint8_t> ke3;
  std::string code;          // always written, also when empty
};
constexpr auto json_record(json::Tag<MfaConfirmBody>) {
  return json::record<MfaConfirmBody>("MfaConfirmBody", json::Unknown::skip,
                                      json::field<&MfaConfirmBody::pending>("pending"),
                                      json::field<&MfaConfirmBody::ke3, json::Base64>("ke3"),
                                      json::field<&MfaConfirmBody::code>("code"));
}

struct ReauthFinishBody {
  std::string pending;       // from ReauthStarted
  std::vector<uint8_t> ke3;
  std::optional<std::string> code;
  std::optional<std::string> backup_code;
};
constexpr auto json_record(json::Tag<ReauthFinishBody>) {
  return json::record<ReauthFinishBody>("ReauthFinishBody", json::Unknown::skip,
                                        json::field<&ReauthFinishBody::pending>("pending"),
                                        json::field<&ReauthFinishBody::ke3, json::Base64>("ke3"),
                                        json::field<&ReauthFinishBody::code>("code").omit_none(),
                                        json::field<&ReauthFinishBody::backup_code>("backup_code").omit_none());
}

}  // namespace quil::account
