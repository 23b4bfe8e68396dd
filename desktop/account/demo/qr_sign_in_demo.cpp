// qr-sign-in-demo: a second desktop signs in by QR code, approved by the first, against the stand-in
// over HTTPS (each desktop with its own keystore in memory, so each has its own device identity). The
// first signs in with its password, sets the address book's key up and has a book on the server; the
// second shows a QR code (its text is printed with the secret left out), the first reads that text,
// inspects and confirms it, the second's poll says "approved", it finishes, and its address book opens
// with the key the approval carried: no recovery code is typed. Exits non-zero when a step goes wrong.
#include <cstdio>
#include <filesystem>
#include <regex>

#include "demo_desk.h"
#include "quil/account/book.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/desktop/account/qr_commands.h"

using namespace quil;
using namespace quil::desktop;

namespace {

using demo::member;
using demo::ok;
using demo::run;
using demo::shown;

constexpr const char* kEmail = "demo@example.test";
constexpr const char* kPassword = "violet tram under seven bridges";
constexpr const char* kRequest = "9b2f4c1d-7e3a-4f6b-8c5d-0e1f2a3b4c5d";

struct Desk : demo::DemoDesk {
  std::string owner() { return member(run(book_open(*account)), "owner"); }
};

}  // namespace

int main() {
  return demo::demo_main("quil-qr-demo-", [](account_server::AccountServer& server, const demo::Fail& fail) {
    Desk first, second;
    // The first desktop: signed in with the password, the book key set up, a book on the server.
    if (!first.sign_in(kEmail, kPassword, true)) return fail("first: sign-in", AccountAnswer(json::Value()));
    if (auto r = run(book_setup(*first.account, first.owner())); !ok(r)) return fail("first: book_setup", r);
    first.put_book(server, 4, R"({"computers":[{"id":"c1","name":"Office"}],"groups":[]})");
    std::printf("%-30s %s\n", "first: signed in, book set up", "its book (version 4) is on the server");

    // The second desktop: nobody signed in; it shows a code.
    std::printf("%-30s %s\n", "second: auth_qr_capabilities", shown(run(auth_qr_capabilities(*second.account))).c_str());
    auto started = run(auth_qr_start(second.app(), kRequest));
    if (!ok(started)) return fail("second: auth_qr_start", started);
    const std::string payload = member(started, "payload");
    std::printf("%-30s %s\n", "second: auth_qr_start (QR text)",
                std::regex_replace(payload, std::regex(R"("secret":"[0-9a-f]+")"), R"("secret":"<64 hex>")").c_str());

    // The first desktop reads the code and approves it with its book key wrapped to the second.
    auto preview = run(auth_qr_inspect(*first.account, payload));
    if (!ok(preview)) return fail("first: auth_qr_inspect", preview);
    std::printf("%-30s %s wants to sign in to %s (%s)\n", "first: auth_qr_inspect",
                member(preview, "target_name").c_str(), member(preview, "account_email").c_str(),
                member(preview, "scope").c_str());
    if (auto r = run(auth_qr_confirm(*first.account, member(preview, "owner"))); !ok(r))
      return fail("first: auth_qr_confirm", r);
    std::printf("%-30s %s\n", "first: auth_qr_confirm", "approved, the book key sealed for the second desktop");

    auto status = run(auth_qr_status(*second.account, kRequest));
    std::printf("%-30s %s\n", "second: auth_qr_status", shown(status).c_str());
    auto finished = run(auth_qr_finish(*second.account, kRequest));
    if (!ok(finished)) return fail("second: auth_qr_finish", finished);
    std::printf("%-30s signed in as %s\n", "second: auth_qr_finish",
                finished->find("me")->find("email")->as_string().c_str());
    const std::string owner = second.owner();
    std::printf("%-30s %s\n", "second: book_status", shown(run(book_status(*second.account, owner))).c_str());
    auto loaded = run(book_load(*second.account, owner));
    if (!ok(loaded)) return fail("second: book_load", loaded);
    std::printf("%-30s %s (no recovery code typed)\n", "second: book_load", shown(loaded).c_str());
  });
}
