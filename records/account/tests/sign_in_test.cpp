// The password steps' replies, their front-end values and the request bodies.
#include <gtest/gtest.h>

#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"
#include "reading.h"

using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

namespace {

std::string started(const SignInStarted& s) { return s.login + " " + b64(s.ke2); }
std::string sign_in(const SignIn& s) { return s.challenge + (s.totp_required ? " totp" : " no-totp"); }
std::string verification(const SignupVerification& v) {
  return v.totp_secret + " " + v.otpauth_uri + (v.can_skip_totp ? " skip" : " no-skip");
}
std::string codes(const Backup& b) {
  std::string s = std::to_string(b.backup_codes.size());
  for (const auto& c : b.backup_codes) s += " " + c;
  return s;
}

}  // namespace

TEST(SignInReplies, SignInStarted) {
  const Case cases[] = {
      {R"({"login":"L1","ke2":"AAAA"})", "ok: L1 AAAA"},
      {R"({"ke2":"","login":"","x":{"a":[1,{"b":null}]}})", "ok:  "},
      {R"(["L1","AA=="])", "ok: L1 AA=="},
      {"[]", "invalid length 0, expected struct Started with 2 elements at line 1 column 2"},
      {R"(["L1"])", "invalid length 1, expected struct Started with 2 elements at line 1 column 6"},
      {R"(["L1","",3])", "trailing characters at line 1 column 10"},
      {"{}", "missing field `login` at line 1 column 2"},
      {R"({"ke2":"AAAA"})", "missing field `login` at line 1 column 14"},
      {R"({"login":"L"})", "missing field `ke2` at line 1 column 13"},
      {R"({"login":"L","ke2":null})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"login":null,"ke2":""})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"login":"L","ke2":"AAA"})", "Invalid padding at line 1 column 25"},
      {R"({"login":"L","ke2":"AA="})", "Invalid padding at line 1 column 25"},
      {R"({"login":"L","ke2":"AB=="})", "Invalid last symbol 66, offset 1. at line 1 column 26"},
      {R"({"login":"L","ke2":"AA-_"})", "Invalid symbol 45, offset 2. at line 1 column 26"},
      {R"({"login":"L","login":"L","ke2":""})", "duplicate field `login` at line 1 column 20"},
      {R"({"login":"L","ke2":""} x)", "trailing characters at line 1 column 24"},
      {"\"L\"", "invalid type: string \"L\", expected struct Started at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(sign_in_started_from_json(c.body), started), c.result) << c.body;
}

TEST(SignInReplies, SignInFlagTakesEitherSpellingOnce) {
  const Case cases[] = {
      {R"({"challenge":"c"})", "ok: c totp"},
      {R"({"challenge":"c","totpRequired":false})", "ok: c no-totp"},
      {R"({"totp_required":false,"challenge":"c"})", "ok: c no-totp"},
      {R"({"challenge":"c","TotpRequired":false})", "ok: c totp"},
      {R"(["c"])", "ok: c totp"},
      {R"(["c",false])", "ok: c no-totp"},
      {"[]", "invalid length 0, expected struct SignIn with 2 elements at line 1 column 2"},
      {R"(["c",true,1])", "trailing characters at line 1 column 11"},
      {R"({"challenge":"c","totpRequired":null})", "invalid type: null, expected a boolean at line 1 column 36"},
      {R"({"challenge":"c","totpRequired":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 38"},
      {R"({"challenge":"c","totpRequired":1})", "invalid type: integer `1`, expected a boolean at line 1 column 33"},
      {R"({"challenge":"c","totp_required":true,"totpRequired":true})",
       "duplicate field `totpRequired` at line 1 column 52"},
      {R"({"challenge":"c","totpRequired":true,"totp_required":true})",
       "duplicate field `totpRequired` at line 1 column 52"},
      {R"({"challenge":"c","totp_required":true,"totp_required":true})",
       "duplicate field `totpRequired` at line 1 column 53"},
      {R"({"totpRequired":true})", "missing field `challenge` at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(sign_in_from_json(c.body), sign_in), c.result) << c.body;
}

TEST(SignInReplies, SignupVerificationAndBackup) {
  const Case verifications[] = {
      {R"({"totp_secret":"S","otpauth_uri":"otpauth://x"})", "ok: S otpauth://x no-skip"},
      {R"({"totp_secret":"S","otpauth_uri":"u","can_skip_totp":true})", "ok: S u skip"},
      {R"(["S","u"])", "ok: S u no-skip"},
      {R"(["S"])", "invalid length 1, expected struct SignupVerification with 3 elements at line 1 column 5"},
      // The front end's names are not the wire's.
      {R"({"secret":"S","uri":"u","canSkipTotp":true})", "missing field `totp_secret` at line 1 column 43"},
      {R"({"otpauth_uri":"u"})", "missing field `totp_secret` at line 1 column 19"},
      {R"({"totp_secret":"S","otpauth_uri":"u","can_skip_totp":null})",
       "invalid type: null, expected a boolean at line 1 column 57"},
  };
  for (const auto& c : verifications)
    EXPECT_EQ(outcome(signup_verification_from_json(c.body), verification), c.result) << c.body;

  const Case backups[] = {
      {R"({"backup_codes":[]})", "ok: 0"},
      {R"({"backup_codes":["a-1","b-2"],"n":2})", "ok: 2 a-1 b-2"},
      {R"([["a"]])", "ok: 1 a"},
      {R"({"backup_codes":["abc",1]})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"backup_codes":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"backupCodes":["a"]})", "missing field `backup_codes` at line 1 column 21"},
      {"[]", "invalid length 0, expected struct Backup with 1 element at line 1 column 2"},
  };
  for (const auto& c : backups) EXPECT_EQ(outcome(backup_from_json(c.body), codes), c.result) << c.body;
}

TEST(SignInReplies, OtherStartedFormsAndVerified) {
  auto signup = [](const SignupStarted& s) { return s.pending + " " + b64(s.registration_response); };
  EXPECT_EQ(outcome(signup_started_from_json(R"({"pending":"p","registration_response":"AAAA"})"), signup), "ok: p AAAA");
  EXPECT_EQ(outcome(signup_started_from_json(R"({"registration_response":"AAAA"})"), signup),
            "missing field `pending` at line 1 column 32");
  EXPECT_EQ(outcome(signup_started_from_json(R"(["p"])"), signup),
            "invalid length 1, expected struct Started with 2 elements at line 1 column 5");

  auto totp = [](const TotpStarted& s) { return s.pending + " " + s.totp_secret + " " + s.otpauth_uri + " " + b64(s.ke2); };
  EXPECT_EQ(outcome(totp_started_from_json(R"({"pending":"p","totp_secret":"S","otpauth_uri":"u","ke2":"AA=="})"), totp),
            "ok: p S u AA==");
  EXPECT_EQ(outcome(totp_started_from_json(R"({"pending":"p","totp_secret":"S","ke2":"AA=="})"), totp),
            "missing field `otpauth_uri` at line 1 column 46");
  EXPECT_EQ(outcome(totp_started_from_json(R"({"pending":"p","totp_secret":"S","otpauth_uri":"u","ke2":null})"), totp),
            "invalid type: null, expected a string at line 1 column 61");
  EXPECT_EQ(outcome(totp_started_from_json(R"(["p","S","u"])"), totp),
            "invalid length 3, expected struct Started with 4 elements at line 1 column 13");

  auto reauth = [](const ReauthStarted& s) { return s.pending + " " + b64(s.ke2); };
  EXPECT_EQ(outcome(reauth_started_from_json(R"({"pending":"p","ke2":""})"), reauth), "ok: p ");
  EXPECT_EQ(outcome(reauth_started_from_json(R"({"pending":"p","pending":"p","ke2":""})"), reauth),
            "duplicate field `pending` at line 1 column 24");

  auto reset = [](const ResetStarted& s) { return s.pending; };
  EXPECT_EQ(outcome(pending_from_json(R"({"pending":"p","email":"e","ke2":"AAAA","n":[1]})"), reset), "ok: p");
  EXPECT_EQ(outcome(pending_from_json("[]"), reset),
            "invalid length 0, expected struct Started with 1 element at line 1 column 2");

  auto verified = [](const Verified& v) { return b64(v.registration_response); };
  EXPECT_EQ(outcome(verified_from_json(R"({"registration_response":"AAAA"})"), verified), "ok: AAAA");
  EXPECT_EQ(outcome(verified_from_json(R"({"registration_response":"AAAA="})"), verified),
            "Invalid symbol 61, offset 4. at line 1 column 33");
  EXPECT_EQ(outcome(verified_from_json(R"({"registration_response":"AA AA"})"), verified),
            "Invalid symbol 32, offset 2. at line 1 column 33");

  // Bytes and text both read.
  const std::string body = R"({"challenge":"c","totp_required":false})";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  EXPECT_EQ(sign_in_from_json(bytes).value(), (SignIn{"c", false}));
}

TEST(SignInReplies, FrontEndValuesUseCamelCaseKeys) {
  EXPECT_EQ(quil::json::compact_text(sign_in_to_value({"c\"1", true})), R"({"challenge":"c\"1","totpRequired":true})");
  EXPECT_EQ(quil::json::compact_text(signup_verification_to_value({"S", "otpauth://u", false})),
            R"({"canSkipTotp":false,"secret":"S","uri":"otpauth://u"})");
}

TEST(SignInBodies, WrittenByteForByte) {
  namespace json = quil::json;
  const std::vector<uint8_t> key32(32, 0xfb), ke1(96, 0x01), ke3(64, 0x02), record(192, 0x03);
  const Device device{"desk \"7\"", "windows", key32};
  const std::string dev = R"({"name":"desk \"7\"","platform":"windows","wrap_key":")" + b64(key32) + R"("})";
  EXPECT_EQ(b64(key32).size(), 44u);
  EXPECT_EQ(b64(ke1).size(), 128u);
  EXPECT_EQ(b64(ke1).find('='), std::string::npos);
  EXPECT_EQ(b64(ke3).size(), 88u);
  EXPECT_EQ(b64(ke3).substr(86), "==");

  const struct {
    std::string written, expected;
  } cases[] = {
      {json::to_text(LoginStartBody{"a@b.c", ke1}), R"({"email":"a@b.c","ke1":")" + b64(ke1) + R"("})"},
      {json::to_text(LoginFinishBody{"L", ke3}), R"({"login":"L","ke3":")" + b64(ke3) + R"("})"},
      {json::to_text(LoginFinishBody{"L", {}}), R"({"login":"L","ke3":""})"},
      {json::to_text(LoginVerifyBody{"ch", "123456", std::nullopt, device}),
       R"({"challenge":"ch","code":"123456","device":)" + dev + "}"},
      {json::to_text(LoginVerifyBody{"ch", std::nullopt, "bk-1", device}),
       R"({"challenge":"ch","backup_code":"bk-1","device":)" + dev + "}"},
      {json::to_text(LoginVerifyBody{"ch", "", std::nullopt, device}), R"({"challenge":"ch","code":"","device":)" + dev + "}"},
      {json::to_text(SignupBody{"a@b.c", "de", {false, false}, std::vector<uint8_t>(32, 0)}),
       R"({"email":"a@b.c","lang":"de","consents":{"terms":false,"personal_data":false},"registration_request":")" +
           std::string(43, 'A') + R"(="})"},
      {json::to_text(SignupBody{"e", "en", {true, true}, {}}),
       R"({"email":"e","lang":"en","consents":{"terms":true,"personal_data":true},"registration_request":""})"},
      {json::to_text(PendingBody{"p"}), R"({"pending":"p"})"},
      {json::to_text(PendingCodeBody{"p", "0042"}), R"({"pending":"p","code":"0042"})"},
      {json::to_text(PendingRecordBody{"p", record}), R"({"pending":"p","registration_record":")" + b64(record) + R"("})"},
      {json::to_text(SignupFinishBody{"p", device, false}), R"({"pending":"p","device":)" + dev + "}"},
      {json::to_text(SignupFinishBody{"p", device, true}), R"({"pending":"p","device":)" + dev + R"(,"skip_totp":true})"},
      {json::to_text(ResetStartBody{"a/b\x01"}), R"({"email":"a/b\u0001"})"},
      {json::to_text(ResetVerifyBody{"p", "1", {0}}), R"({"pending":"p","code":"1","registration_request":"AA=="})"},
      {json::to_text(ReauthStartBody{ke1}), R"({"ke1":")" + b64(ke1) + R"("})"},
      {json::to_text(MfaConfirmBody{"p", ke3, "123456"}), R"({"pending":"p","ke3":")" + b64(ke3) + R"(","code":"123456"})"},
      {json::to_text(MfaConfirmBody{"p", {}, ""}), R"({"pending":"p","ke3":"","code":""})"},
      {json::to_text(ReauthFinishBody{"p", {}, "1", std::nullopt}), R"({"pending":"p","ke3":"","code":"1"})"},
      {json::to_text(ReauthFinishBody{"p", {}, std::nullopt, "b"}), R"({"pending":"p","ke3":"","backup_code":"b"})"},
      {json::to_text(ReauthFinishBody{"p", {}, std::nullopt, std::nullopt}), R"({"pending":"p","ke3":""})"},
      {json::to_text(ReauthFinishBody{"p", {}, "1", "b"}), R"({"pending":"p","ke3":"","code":"1","backup_code":"b"})"},
      {json::to_text(ReauthFinishBody{"ü\n", {0xff}, std::nullopt, std::nullopt}), R"({"pending":"ü\n","ke3":"/w=="})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}
