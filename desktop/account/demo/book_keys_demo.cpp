// book-keys-demo: the address book's keys as the front end drives them, on two desktops of one
// account against the stand-in over HTTPS (each desktop with its own keystore in memory, so each has
// its own device identity). The first signs in, sets up the book key, is shown its recovery code and
// confirms it saved; the second signs in, waits for approval (locked, with its device code), recovers
// the book with the first's code typed in lower case with blanks, and loads the same book. A third
// signs in and waits; the first lists the devices, approves it with the code listed for it (the one
// the third shows), the third opens the book, and the account's security log is printed. Exits
// non-zero when a step goes wrong; the recovery code is never printed, only its shape.
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "demo_desk.h"
#include "quil/account/book.h"
#include "quil/account/dpop.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/desktop/account/device_commands.h"

using namespace quil;
using namespace quil::desktop;

namespace {

using demo::ok;
using demo::run;
using demo::shown;

constexpr const char* kEmail = "demo@example.test";
constexpr const char* kPassword = "violet tram under seven bridges";

struct Desk : demo::PasswordDesk {
  bool sign_in(bool make) { return PasswordDesk::sign_in(kEmail, kPassword, make); }
};

}  // namespace

int main() {
  return demo::demo_main("quil-book-demo-", [](account_server::AccountServer& server, const demo::Fail& fail) {
    Desk first, second, third;
    if (!first.sign_in(true)) return fail("first desktop: sign-in", AccountAnswer(json::Value()));
    std::printf("%-28s %s\n", "first: book_status", shown(run(book_status(*first.account, first.owner))).c_str());
    if (auto r = run(book_setup(*first.account, first.owner)); !ok(r)) return fail("book_setup", r);
    std::printf("%-28s %s\n", "first: book_setup", "key made, wrapped to this desktop, first recovery key uploaded");
    auto key = run(book_recovery_key(*first.account, first.owner));
    if (!ok(key) || !key->find("recoveryKey")->is_string()) return fail("book_recovery_key", key);
    const std::string code = key->find("recoveryKey")->as_string();
    std::printf("%-28s a %zu-character code is shown (not printed here)\n", "first: book_recovery_key", code.size());
    if (auto r = run(book_recovery_key_saved(*first.account, first.owner, code)); !ok(r))
      return fail("book_recovery_key_saved", r);
    std::printf("%-28s %s\n", "first: saved, then", shown(run(book_recovery_key(*first.account, first.owner))).c_str());
    // The first desktop's book, sealed under the key, as a save would leave it on the server.
    const std::string account_id =
        first.put_book(server, 1, R"({"computers":[{"id":"c1","name":"Office"}],"groups":[]})");
    std::printf("%-28s %s\n", "first: book_load", shown(run(book_load(*first.account, first.owner))).c_str());

    if (!second.sign_in(false)) return fail("second desktop: sign-in", AccountAnswer(json::Value()));
    auto c2 = account_require_client(*second.account).value();
    server.book().set_device(account_id, account::device_jwk_thumbprint(*c2->api.identity), "pending",
                                 std::nullopt);
    std::printf("%-28s %s\n", "second: book_status", shown(run(book_status(*second.account, second.owner))).c_str());
    std::string typed;
    for (char ch : code)
      if (ch != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (size_t at = 5; at < typed.size(); at += 6) typed.insert(at, " ");
    if (auto r = run(book_recover(*second.account, second.owner, typed)); !ok(r)) return fail("book_recover", r);
    std::printf("%-28s %s\n", "second: book_recover", "the code typed in lower case with blanks opened the key");
    std::printf("%-28s %s\n", "second: book_status", shown(run(book_status(*second.account, second.owner))).c_str());
    auto loaded = run(book_load(*second.account, second.owner));
    if (!ok(loaded)) return fail("second: book_load", loaded);
    std::printf("%-28s %s\n", "second: book_load", shown(loaded).c_str());

    // A third desktop signs in and waits for approval with its own wrap key.
    if (!third.sign_in(false)) return fail("third desktop: sign-in", AccountAnswer(json::Value()));
    auto c3 = account_require_client(*third.account).value();
    const auto wrap = account::device_wrap_public_key(*c3->api.identity);
    const std::string id = "4d1e2f30-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    server.book().set_device(account_id, account::device_jwk_thumbprint(*c3->api.identity), "pending",
                                 std::nullopt, id);
    server.book().describe_device(account_id, id, "Third desktop", "linux",
                                      std::vector<uint8_t>(wrap.begin(), wrap.end()));
    server.book().announce_pending(account_id, id);
    std::printf("%-28s %s\n", "third: book_status", shown(run(book_status(*third.account, third.owner))).c_str());
    auto listed = run(devices_list(*first.account));
    if (!ok(listed)) return fail("first: devices_list", listed);
    std::string listed_code;
    for (const auto& d : listed->find("devices")->as_array())
      if (d.find("id")->as_string() == id) listed_code = d.find("code")->as_string();
    std::printf("%-28s %zu devices, the third listed with code %s\n", "first: devices_list",
                listed->find("devices")->as_array().size(), listed_code.c_str());
    if (auto r = run(device_approve(*first.account, id, listed_code)); !ok(r)) return fail("device_approve", r);
    std::printf("%-28s %s\n", "first: device_approve", "the book key wrapped to the third desktop");
    std::printf("%-28s %s\n", "third: book_status", shown(run(book_status(*third.account, third.owner))).c_str());
    if (auto r = run(book_load(*third.account, third.owner)); !ok(r)) return fail("third: book_load", r);
    auto log = run(security_log(*first.account));
    if (!ok(log)) return fail("first: security_log", log);
    for (const auto& e : log->find("events")->as_array())
      std::printf("%-28s %s %s\n", "first: security_log", e.find("kind")->as_string().c_str(),
                  e.find("device")->as_string().c_str());
  });
}
