#include "quil/records/account/sign_in.h"

namespace quil::account {

// The front end's own key names; all members always present.
json::Value sign_in_to_value(const SignIn& s) {
  json::Value v = json::Object{};
  v.set("challenge", s.challenge);
  v.set("totpRequired", s.totp_required);
  return v;
}

json::Value signup_verification_to_value(const SignupVerification& sv) {
  json::Value v = json::Object{};
  v.set("secret", sv.totp_secret);
  v.set("uri", sv.otpauth_uri);
  v.set("canSkipTotp", sv.can_skip_totp);
  return v;
}

}  // namespace quil::account
