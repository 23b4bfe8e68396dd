// auth-commands-demo: the desktop's account commands as the front end calls them, against the stand-in
// over HTTPS and the Secret Service the caller provides (tools/demo/account-session-demo.sh runs it in
// a private keyring). It registers an account with an authenticator (sign-up, e-mail code, the
// authenticator's first code, finish), signs out, signs in again with the password and the
// authenticator's code, and prints what auth_me answers. The stand-in's control path stands in for the
// mailbox and the authenticator app. Exits non-zero when a step goes wrong; secrets are never printed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "demo_desk.h"

#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/account/auth_commands.h"

using namespace quil;
using namespace quil::desktop;

namespace {

using demo::member;
using demo::run;
using demo::shown;

int fail(const char* step, const AccountAnswer& r) {
  std::printf("FAILED: %s: %s\n", step, shown(r).c_str());
  return 1;
}

}  // namespace

int main() {
  constexpr const char* kEmail = "demo@example.test";
  constexpr const char* kPassword = "violet tram under seven bridges";
  const auto dir = std::filesystem::temp_directory_path() / ("quil-auth-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = account_server::AccountServer::start({.ca_file = dir / "ca.pem"});
  if (!server) {
    std::printf("FAILED: stand-in: %s\n", server.error().c_str());
    return 1;
  }
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);
  std::printf("account server stand-in at %s\n", (*server)->base_url().c_str());

  int rc = 0;
  {
    auto account = account_setup();
    asio::thread_pool blocking(1);
    const AccountApp app{*account, blocking.get_executor(),
                         [&] { return tl::expected<std::filesystem::path, std::string>(dir / "cache"); }};
    // Handles and codes in the answers are not printed: only whether the step went through.
    auto step = [&](const char* name, const AccountAnswer& r) {
      const bool ok = r && r->is_object() && r->find("ok") && r->find("ok")->as_bool();
      if (ok) std::printf("%-20s ok\n", name);
      return ok;
    };
    [&] {
      if (auto r = run(auth_retry_storage(app)); !r) return void(rc = fail("auth_retry_storage", r));
      std::printf("%-20s the keyring is open\n", "auth_retry_storage");
      // Registration: the e-mail code and the authenticator's first code come from the stand-in.
      auto started = run(auth_sign_up(app, {kEmail, kPassword, true, true, "en"}));
      if (!step("auth_sign_up", started)) return void(rc = fail("auth_sign_up", started));
      const std::string pending = member(started, "pending");
      auto email = run(auth_verify_email(*account, pending, (*server)->auth().signup_codes(kEmail).first));
      if (!email || !email->find("ok") || !email->find("ok")->as_bool()) return void(rc = fail("auth_verify_email", email));
      std::printf("%-20s e-mail confirmed; authenticator secret handed over (%zu characters)\n", "auth_verify_email",
                  member(email, "secret").size());
      const std::string code = (*server)->auth().signup_codes(kEmail).second;
      auto totp = run(auth_confirm_totp(*account, pending, code));
      if (!totp || !totp->find("backupCodes")) return void(rc = fail("auth_confirm_totp", totp));
      std::printf("%-20s authenticator confirmed, %zu backup code(s) to write down\n", "auth_confirm_totp",
                  totp->find("backupCodes")->as_array().size());
      if (auto r = run(auth_finish_sign_up(*account, pending, false)); !step("auth_finish_sign_up", r))
        return void(rc = fail("auth_finish_sign_up", r));
      if (auto r = run(auth_sign_out(*account, [] { std::printf("%-20s hosting stopped\n", "(host stop)"); })); !r)
        return void(rc = fail("auth_sign_out", r));
      std::printf("%-20s signed out; auth_me now answers %s\n", "auth_sign_out", shown(run(auth_me(*account))).c_str());
      // Sign-in: the password (OPAQUE: the server never sees it), then the authenticator's code.
      auto in = run(auth_sign_in(app, kEmail, kPassword));
      if (!in || !in->find("challenge")) return void(rc = fail("auth_sign_in", in));
      std::printf("%-20s password accepted, second factor required: %s\n", "auth_sign_in",
                  in->find("totpRequired") && in->find("totpRequired")->as_bool() ? "yes" : "no");
      auto verified = run(auth_verify(*account, member(in, "challenge"), code, false));
      if (!verified || !verified->find("me")) return void(rc = fail("auth_verify", verified));
      std::printf("%-20s signed in\n", "auth_verify");
      auto me = run(auth_me(*account));
      if (!me || me->is_null()) return void(rc = fail("auth_me", me));
      std::printf("%-20s %s\n", "auth_me", shown(me).c_str());
    }();
    blocking.join();
  }
  server->reset();
  std::filesystem::remove_all(dir);
  return rc;
}
