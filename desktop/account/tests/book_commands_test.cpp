// The address book's key commands against the stand-in over HTTPS, two desktops of one account each
// with its account state over a memory keystore: set-up on the first, recovery with the typed code on
// the second, the key states, loading's version rules, the recovery key's states and the viewer key.
#include <sodium.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <fstream>
#include <regex>

#include <asio/thread_pool.hpp>

#include "korvex/engine.h"
#include "quil/account/book.h"
#include "quil/account/book_session.h"
#include "quil/account/device_identity.h"
#include "quil/account/dpop.h"
#include "quil/account/recovery.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "quil/desktop/account/book_commands.h"
#include "account_desks.h"
#include "eventually.h"

namespace quil::desktop {
namespace {

using namespace quil::desktop::test;
using account::MemorySecretStore;
using account::test::run;
namespace as = quil::account_server;

TEST_F(BookCommands, SetUpThenASecondDesktopRecoversWithTheTypedCode) {
  auto first = signed_in_desk();
  const std::string owner = first->owner();
  EXPECT_EQ(text(run(book_status(*first->account, owner))), R"({"ok":true,"state":"setup"})");
  EXPECT_EQ(text(run(book_setup(*first->account, owner))), R"({"ok":true})");
  // One PUT of the wrapped key, a body of exactly one member.
  EXPECT_TRUE(std::regex_match(server_->book().last_body("/v1/keys/device"),
                               std::regex(R"(\{"wrapped_key":"[A-Za-z0-9+/]+=*"\})")));
  EXPECT_EQ(server_->count("/v1/keys/device"), 1u);
  EXPECT_EQ(text(run(book_status(*first->account, owner))), R"({"ok":true,"recovery":true,"state":"unlocked"})");
  // A second set-up finds the key and sends nothing.
  const uint64_t puts = server_->count("/v1/keys/device");
  EXPECT_EQ(text(run(book_setup(*first->account, owner))), R"({"error":"conflict","ok":false})");
  EXPECT_EQ(server_->count("/v1/keys/device"), puts);

  auto shown = run(book_recovery_key(*first->account, owner));
  ASSERT_TRUE(shown && shown->find("recoveryKey") && shown->find("recoveryKey")->is_string()) << text(shown);
  const std::string code = shown->find("recoveryKey")->as_string();
  EXPECT_TRUE(std::regex_match(code, std::regex("([A-Z2-7]{4}-){6}[A-Z2-7]{2}"))) << code;
  put_book(*first, 3, R"({"computers":[{"id":"c1"}]})");
  EXPECT_EQ(text(run(book_load(*first->account, owner))), R"({"book":{"computers":[{"id":"c1"}]},"ok":true,"version":3})");

  // The second desktop of the account waits for approval: locked, with its own code.
  auto second = signed_in_desk();
  server_->book().set_device(account_id_, second->jkt(), "pending", std::nullopt);
  const std::string owner2 = second->owner();
  const std::string code2 =
      account::device_code(account::device_wrap_public_key(*second->client()->api.identity));
  EXPECT_EQ(text(run(book_status(*second->account, owner2))),
            R"({"code":")" + code2 + R"(","ok":true,"recovery":true,"state":"locked"})");
  EXPECT_TRUE(std::regex_match(code2, std::regex("[0-9]{3} [0-9]{3}")));
  EXPECT_EQ(text(run(book_load(*second->account, owner2))), R"({"error":"device-pending","ok":false})");

  // Typed in lower case with blanks in odd places; a mistyped code (an 8) sends nothing.
  std::string typed;
  for (char ch : code) {
    if (ch == '-') continue;
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (typed.size() % 3 == 0) typed += ' ';
  }
  const uint64_t before = server_->count("/v1/keys/recovery");
  std::string mistyped = typed;
  mistyped[0] = '8';
  EXPECT_EQ(text(run(book_recover(*second->account, owner2, mistyped))), R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(server_->count("/v1/keys/recovery"), before);
  EXPECT_EQ(text(run(book_recover(*second->account, owner2, typed))), R"({"ok":true})");
  // Exactly the wrapped key, then the check value, both standard Base64.
  EXPECT_TRUE(std::regex_match(server_->book().last_body("/v1/keys/recovery/unlock"),
                               std::regex(R"(\{"wrapped_key":"[A-Za-z0-9+/]+=*","check":"[A-Za-z0-9+/]{43}="\})")));
  EXPECT_EQ(text(run(book_status(*second->account, owner2))), R"({"ok":true,"recovery":true,"state":"unlocked"})");
  EXPECT_EQ(text(run(book_load(*second->account, owner2))),
            R"({"book":{"computers":[{"id":"c1"}]},"ok":true,"version":3})");
  // The same key on both desktops, and the second now trusts it.
  EXPECT_EQ(hex_encode(second->book_key().span()), hex_encode(first->book_key().span()));
}

TEST_F(BookCommands, RecoveryCodesThatCannotOpenTheBook) {
  auto first = set_up_desk();
  auto second = signed_in_desk();
  server_->book().set_device(account_id_, second->jkt(), "pending", std::nullopt);
  const std::string owner = second->owner();
  auto attempt = [&](std::string typed) { return text(run(book_recover(*second->account, owner, typed))); };
  // A well-formed code of another secret: the seal does not open and nothing is posted.
  const std::string other = account::crypto_recovery_code_text(account::crypto_random_16());
  EXPECT_EQ(attempt(other), R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(server_->count("/v1/keys/recovery/unlock"), 0u);
  // 25 alphabet characters, and a stale owner, before anything is asked.
  EXPECT_EQ(attempt(other.substr(0, other.size() - 2) + "A"), R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(text(run(book_recover(*second->account, "0-0", other))), R"({"error":"unauthorized","ok":false})");
  // No recovery record at all reads as a code that does not fit.
  server_->book().set_recovery(account_id_, std::nullopt);
  EXPECT_EQ(attempt(other), R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(text(run(book_status(*second->account, owner))).find(R"("state":"locked")") != std::string::npos, true);
}

TEST_F(BookCommands, KeyStates) {
  auto d = signed_in_desk();
  const std::string owner = d->owner();
  // A stale owner text is refused before any request.
  const uint64_t keys = server_->count("/v1/keys");
  EXPECT_EQ(text(run(book_status(*d->account, owner + "0"))), R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(server_->count("/v1/keys"), keys);
  // Only exactly "active" is active; a waiting device cannot set up.
  for (const char* status : {"pending", "Active"}) {
    server_->book().set_device(account_id_, d->jkt(), status, std::nullopt);
    auto st = run(book_status(*d->account, owner));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->find("state")->as_string(), "locked") << status;
    EXPECT_EQ(text(run(book_setup(*d->account, owner))), R"({"error":"conflict","ok":false})");
    EXPECT_EQ(text(run(book_new_recovery(*d->account, owner))), R"({"error":"device-pending","ok":false})");
    EXPECT_EQ(text(run(book_recovery_key(*d->account, owner))), R"({"error":"device-pending","ok":false})");
    EXPECT_EQ(text(run(book_recovery_key_saved(*d->account, owner, "x"))), R"({"error":"device-pending","ok":false})");
  }
  EXPECT_EQ(server_->count("/v1/keys/device"), 0u);
  server_->book().set_device(account_id_, d->jkt(), "active", std::nullopt);
  EXPECT_EQ(text(run(book_setup(*d->account, owner))), R"({"ok":true})");
  // The server loses this device's key: a device that trusted one is told the book is damaged.
  server_->book().set_device(account_id_, d->jkt(), "active", std::nullopt);
  EXPECT_EQ(text(run(book_status(*d->account, owner))), R"({"error":"damaged","ok":false})");
  EXPECT_EQ(text(run(book_setup(*d->account, owner))), R"({"error":"damaged","ok":false})");
  // A key wrapped to this device that is not the trusted one.
  const account::Key32 other = account::crypto_random_32();
  auto wrapped = account::crypto_wrap_key(other.span(), account::device_wrap_public_key(*d->client()->api.identity));
  ASSERT_TRUE(wrapped);
  server_->book().set_device(account_id_, d->jkt(), "active", *wrapped);
  EXPECT_EQ(text(run(book_status(*d->account, owner))), R"({"error":"damaged","ok":false})");
  // A sign-out makes the owner text stale.
  ASSERT_TRUE(run(auth_sign_out(*d->account, nullptr)));
  EXPECT_EQ(text(run(book_load(*d->account, owner))), R"({"error":"unauthorized","ok":false})");
}

TEST_F(BookCommands, LoadVersionRules) {
  auto d = set_up_desk();
  const std::string owner = d->owner();
  auto load = [&] { return text(run(book_load(*d->account, owner))); };
  const std::string damaged = R"({"error":"damaged","ok":false})";
  EXPECT_EQ(load(), R"({"book":null,"ok":true,"version":0})");
  put_book(*d, 2, R"({"a":1})");
  EXPECT_EQ(load(), R"({"book":{"a":1},"ok":true,"version":2})");
  EXPECT_EQ(load(), R"({"book":{"a":1},"ok":true,"version":2})");  // the same version again
  put_book(*d, 1, R"({"a":0})");
  EXPECT_EQ(load(), damaged);
  put_book(*d, -1, R"({"a":0})");
  EXPECT_EQ(load(), damaged);
  put_book(*d, 5, R"({"a":5})", "another-account");
  EXPECT_EQ(load(), damaged);
  server_->book().set_book(account_id_, 5, std::vector<uint8_t>(23, 7));  // shorter than a seal
  EXPECT_EQ(load(), damaged);
  put_book(*d, 5, "{\"a\":");  // opens, but is not JSON
  EXPECT_EQ(load(), damaged);
  put_book(*d, 6, "42");
  EXPECT_EQ(load(), R"({"book":42,"ok":true,"version":6})");
  // What was accepted is remembered: a version between is refused now, and so is the book's absence.
  put_book(*d, 4, R"({"a":4})");
  EXPECT_EQ(load(), damaged);
  EXPECT_EQ(*d->store.read(account::kBookVersionEntry).value(), account_id_ + ":6");
  // Not valid Base64 in the reply is the network's fault, not the book's.
  server_->set_fault("/v1/address-book", {.status = 200, .body = R"({"version":7,"blob":"***"})"});
  EXPECT_EQ(load(), R"({"error":"network","ok":false})");
}

// The plaintext is the book with its members in byte order, sealed to the account and the next
// version; the body names the version the server must still hold, then the blob.
TEST_F(BookCommands, SaveSealsTheNextVersionAndSendsTheExpectedOne) {
  auto d = set_up_desk();
  const std::string owner = d->owner();
  auto save = [&](int64_t expected, std::string_view book) {
    return text(run(book_save(*d->account, owner, expected, json::parse(book).value())));
  };
  EXPECT_EQ(save(0, R"({"pairs":{},"computers":[]})"), R"({"ok":true,"version":1})");
  std::smatch m;
  const std::string body = server_->book().last_body("/v1/address-book");
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"re(\{"version":0,"blob":"([A-Za-z0-9+/]+=*)"\})re"))) << body;
  const auto blob = base64_decode(m[1].str()).value();
  const auto key = d->book_key();
  auto opened = account::crypto_book_open(key.span(), account_id_, 1, blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), R"({"computers":[],"pairs":{}})");
  EXPECT_FALSE(account::crypto_book_open(key.span(), account_id_, 0, blob));
  EXPECT_EQ(*d->store.read(account::kBookVersionEntry).value(), account_id_ + ":1");
  EXPECT_EQ(text(run(book_load(*d->account, owner))), R"({"book":{"computers":[],"pairs":{}},"ok":true,"version":1})");

  // A second writer still on version 0 is told the version the server holds.
  EXPECT_EQ(save(0, R"({"computers":[{"id":"x"}]})"), R"({"error":"conflict","ok":false,"version":1})");
  EXPECT_EQ(save(1, R"({"computers":[{"id":"x"}]})"), R"({"ok":true,"version":2})");

  // An answered version that is not the next one is refused and recorded nowhere.
  server_->set_fault("/v1/address-book", {.status = 200, .body = R"({"version":9})", .once = true});
  EXPECT_EQ(save(2, "{}"), R"({"error":"damaged","ok":false})");
  EXPECT_EQ(*d->store.read(account::kBookVersionEntry).value(), account_id_ + ":2");

  // Versions that have no next one, and a stale owner, send nothing.
  const uint64_t puts = server_->count("/v1/address-book");
  EXPECT_EQ(save(-1, "{}"), R"({"error":"bad-request","ok":false})");
  EXPECT_EQ(save(std::numeric_limits<int64_t>::max(), "{}"), R"({"error":"bad-request","ok":false})");
  EXPECT_EQ(text(run(book_save(*d->account, "stale", 2, json::Object{}))), R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(server_->count("/v1/address-book"), puts);
}

TEST_F(BookCommands, AnotherBookCommandWhileASaveIsOnItsWayIsBusy) {
  auto d = set_up_desk();
  const std::string owner = d->owner();
  ViewerKeySource source{[this]() -> tl::expected<std::filesystem::path, std::string> { return dir_ / "data"; },
                         identity_peek_public_key};
  // The server holds the PUT for a while, then stores it.
  server_->set_fault("/v1/address-book",
                     {.delay = std::chrono::milliseconds(3000), .then_serve = true, .once = true});
  const uint64_t before = server_->count("/v1/address-book");
  auto saving = std::async(std::launch::async, [&] {
    return text(run(book_save(*d->account, owner, 0, json::parse(R"({"computers":[]})").value())));
  });
  ASSERT_TRUE(quil::testing::eventually([&] { return server_->count("/v1/address-book") > before; }));
  const std::pair<const char*, std::function<std::string()>> others[] = {
      {"viewer key", [&] { return text(run(book_viewer_key(*d->account, owner, source))); }},
      {"load", [&] { return text(run(book_load(*d->account, owner))); }},
      {"save", [&] { return text(run(book_save(*d->account, owner, 0, json::Object{}))); }},
  };
  for (const auto& [what, call] : others)
    EXPECT_EQ(call(), R"({"error":"busy","ok":false})") << what;
  EXPECT_EQ(server_->count("/v1/address-book"), before + 1);  // none of them reached the server
  EXPECT_EQ(saving.get(), R"({"ok":true,"version":1})");
  // Once the save is over, the lock is free again.
  EXPECT_EQ(text(run(book_viewer_key(*d->account, owner, source))), R"({"client_key":null,"ok":true})");
  EXPECT_EQ(text(run(book_load(*d->account, owner))), R"({"book":{"computers":[]},"ok":true,"version":1})");
}

TEST_F(BookCommands, NoBookOnceOneWasAcceptedIsDamaged) {
  auto d = set_up_desk();
  ASSERT_TRUE(d->store.write(account::kBookVersionEntry, account_id_ + ":1"));
  EXPECT_EQ(text(run(book_load(*d->account, d->owner()))), R"({"error":"damaged","ok":false})");
}

TEST_F(BookCommands, RecoveryKeyStates) {
  auto d = set_up_desk();
  const std::string owner = d->owner();
  auto shown = [&] { return text(run(book_recovery_key(*d->account, owner))); };
  auto saved = [&](std::string key) { return text(run(book_recovery_key_saved(*d->account, owner, std::move(key)))); };
  const std::string conflict = R"({"error":"conflict","ok":false})";
  auto first = run(book_recovery_key(*d->account, owner));
  ASSERT_TRUE(first && first->find("recoveryKey")->is_string());
  const std::string key = first->find("recoveryKey")->as_string();
  // Only the key exactly as shown confirms it.
  std::string lower = key;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string bare = key;
  std::erase(bare, '-');
  for (const std::string& wrong : {lower, bare, key + " "}) EXPECT_EQ(saved(wrong), conflict) << wrong;
  EXPECT_EQ(shown(), R"({"ok":true,"recoveryKey":")" + key + "\"}");
  EXPECT_EQ(saved(key), R"({"ok":true})");
  EXPECT_EQ(shown(), R"({"ok":true,"recoveryKey":null})");
  EXPECT_EQ(saved(key), R"({"ok":true})");  // nothing left to clear

  // A hand-off not yet uploaded, made against "no record": the first display uploads it, the second
  // finds it there; confirming before the upload is a conflict and keeps it.
  auto c = d->client();
  const auto book_key = d->book_key();
  const account::RecoverySecret secret = account::crypto_random_16();
  account::Pending p;
  p.key = account::crypto_recovery_code_text(secret);
  p.wrapped_key = account::crypto_recovery_seal(secret, book_key.span());
  server_->book().set_recovery(account_id_, std::nullopt);
  ASSERT_TRUE(account::recovery_handoff_seal(*c->store, c->api.base, account_id_, book_key.span(), p));
  EXPECT_EQ(saved(p.key), conflict);
  const uint64_t requests = server_->count("/v1/keys/recovery");
  EXPECT_EQ(shown(), R"({"ok":true,"recoveryKey":")" + p.key + "\"}");
  ASSERT_TRUE(server_->book().recovery(account_id_));
  EXPECT_EQ(server_->book().recovery(account_id_)->wrapped_key, p.wrapped_key);
  EXPECT_EQ(server_->book().recovery(account_id_)->check.size(), 32u);
  EXPECT_EQ(shown(), R"({"ok":true,"recoveryKey":")" + p.key + "\"}");
  EXPECT_EQ(server_->count("/v1/keys/recovery"), requests + 3);  // GET, PUT, then GET alone

  // Another device replaced the record: the hand-off is stale, dropped, and shows nothing.
  server_->book().set_recovery(account_id_, std::vector<uint8_t>(72, 1));
  EXPECT_EQ(shown(), R"({"ok":true,"recoveryKey":null})");
  EXPECT_EQ(saved(p.key), R"({"ok":true})");

  // A new recovery key replaces the record at once and waits to be shown.
  EXPECT_EQ(text(run(book_new_recovery(*d->account, owner))), R"({"ok":true})");
  auto next = run(book_recovery_key(*d->account, owner));
  ASSERT_TRUE(next && next->find("recoveryKey")->is_string());
  EXPECT_NE(next->find("recoveryKey")->as_string(), p.key);
  EXPECT_NE(server_->book().recovery(account_id_)->wrapped_key, std::vector<uint8_t>(72, 1));
}

TEST_F(BookCommands, ViewerKey) {
  auto d = set_up_desk();
  const std::string owner = d->owner();
  const std::filesystem::path data = dir_ / "data";
  const std::filesystem::path folder = data / "engine" / "viewer";
  ViewerKeySource source{[&]() -> tl::expected<std::filesystem::path, std::string> { return data; },
                         identity_peek_public_key};
  auto ask = [&] { return text(run(book_viewer_key(*d->account, owner, source))); };
  EXPECT_EQ(ask(), R"({"client_key":null,"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(folder / "identity.key"));  // never created here
  std::filesystem::create_directories(folder);
  auto write_seed = [&](size_t n) {
    std::ofstream(folder / "identity.key", std::ios::binary | std::ios::trunc) << std::string(n, '\0');
  };
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  const uint8_t zero_seed[crypto_sign_SEEDBYTES] = {};
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, zero_seed), 0);
  write_seed(32);
  EXPECT_EQ(ask(), R"({"client_key":")" + hex_encode(std::span<const uint8_t>(pk, sizeof pk)) + R"(","ok":true})");
  for (size_t n : {31u, 33u, 0u}) {
    write_seed(n);
    EXPECT_EQ(ask(), R"({"error":"damaged","ok":false})") << n;
    EXPECT_EQ(std::filesystem::file_size(folder / "identity.key"), n);  // left as it was
  }
  // A folder that cannot be resolved; a stale owner; a locked book.
  EXPECT_EQ(text(run(book_viewer_key(*d->account, owner, {[]() -> tl::expected<std::filesystem::path, std::string> {
                                                            return tl::unexpected(std::string("none"));
                                                          },
                                                          identity_peek_public_key}))),
            R"({"error":"network","ok":false})");
  EXPECT_EQ(text(run(book_viewer_key(*d->account, "x", source))), R"({"error":"unauthorized","ok":false})");
  server_->book().set_device(account_id_, d->jkt(), "pending", std::nullopt);
  ASSERT_TRUE(run(book_status(*d->account, owner)));
  EXPECT_EQ(ask(), R"({"error":"device-pending","ok":false})");
}

TEST_F(BookCommands, OpenWithoutASession) {
  Desk d(settings());
  ASSERT_TRUE(run(auth_retry_storage(d.app())));
  auto opened = run(book_open(*d.account));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->find("me")->is_null());
  EXPECT_TRUE(std::regex_match(opened->find("owner")->as_string(), std::regex("[0-9a-f]+-[0-9]+")))
      << opened->find("owner")->as_string();
}

}  // namespace
}  // namespace quil::desktop
