#pragma once
// Creating an account, step by step; the server keeps the registration, the front end carries its
// `pending` handle from step to step, and nothing is kept here in between. No step before the finish
// carries an access token or touches the client's session.
//
//   POST /v1/auth/signup         {"email","lang","consents":{"terms","personal_data"},"registration_request"}
//                                -> {"pending","registration_response"}
//   POST /v1/auth/signup/record  {"pending","registration_record"}        (reply not read)
//   POST /v1/auth/signup/resend  {"pending"}                              (reply not read)
//   POST /v1/auth/signup/verify  {"pending","code"} -> SignupVerification (the authenticator's secret)
//   POST /v1/auth/signup/totp    {"pending","code"} -> Backup (the backup codes)
//
//   auto pending = co_await signup_start(client, email, password, lang, consents);
//
// The last step: the pending registration handle goes back with this
// computer's description, and the new account's tokens are adopted as after any sign-in.
//
//   POST /v1/auth/signup/finish  {"pending","device":{"name","platform","wrap_key"}[,"skip_totp":true]} -> Tokens
//
//   auto me = co_await signup_finish(client, pending, skip_totp);
//
// "busy" while a temporary identity is in use (nothing sent); "network" for no answer, a 5xx or a
// reply that does not read as tokens (nothing changed here); the server's kinds otherwise; and the
// adoption's errors (the fresh tokens are then revoked, see client_complete_sign_in).
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"

namespace quil::account {

inline constexpr std::string_view kSignupPath = "/v1/auth/signup";
inline constexpr std::string_view kSignupRecordPath = "/v1/auth/signup/record";
inline constexpr std::string_view kSignupResendPath = "/v1/auth/signup/resend";
inline constexpr std::string_view kSignupVerifyPath = "/v1/auth/signup/verify";
inline constexpr std::string_view kSignupTotpPath = "/v1/auth/signup/totp";
inline constexpr std::string_view kSignupFinishPath = "/v1/auth/signup/finish";

// The local checks first, and nothing is sent when one refuses: both consents ("consents-required"),
// then the weak-password test against the e-mail ("weak-password"). Then the whole OPAQUE
// registration (two requests); the registration's `pending` handle. The password is wiped.
asio::awaitable<tl::expected<std::string, AccountError>> signup_start(std::shared_ptr<AccountClient> c,
                                                                      std::string email, std::string password,
                                                                      std::string lang, Consents consents);
asio::awaitable<tl::expected<void, AccountError>> signup_resend(std::shared_ptr<AccountClient> c, std::string pending);
asio::awaitable<tl::expected<SignupVerification, AccountError>> signup_verify_email(std::shared_ptr<AccountClient> c,
                                                                                    std::string pending,
                                                                                    std::string code);
asio::awaitable<tl::expected<Backup, AccountError>> signup_confirm_totp(std::shared_ptr<AccountClient> c,
                                                                        std::string pending, std::string code);

asio::awaitable<tl::expected<Me, AccountError>> signup_finish(std::shared_ptr<AccountClient> c, std::string pending,
                                                              bool skip_totp);

// A forgotten password, without a session: a mailed code, then a new OPAQUE record for the new
// password. Nothing on this computer changes (a session signed in here carries on), and nothing is kept
// between the steps but the `pending` handle the front end holds.
//
//   POST /v1/auth/password/reset         {"email"}                                   -> {"pending"}
//   POST /v1/auth/password/reset/verify  {"pending","code","registration_request"}   -> {"registration_response"}
//   POST /v1/auth/password/reset/finish  {"pending","registration_record"}           (reply not read)
inline constexpr std::string_view kResetPath = "/v1/auth/password/reset";
inline constexpr std::string_view kResetVerifyPath = "/v1/auth/password/reset/verify";
inline constexpr std::string_view kResetFinishPath = "/v1/auth/password/reset/finish";

// The address goes out exactly as given.
asio::awaitable<tl::expected<std::string, AccountError>> password_reset_start(std::shared_ptr<AccountClient> c,
                                                                              std::string email);
// "weak-password" (tested without an address) before anything is sent; the password is wiped.
asio::awaitable<tl::expected<void, AccountError>> password_reset_finish(std::shared_ptr<AccountClient> c,
                                                                        std::string pending, std::string code,
                                                                        std::string password);

}  // namespace quil::account
