#pragma once
// The address book's key commands of the front end: opening (the owner text), this device's key state,
// loading the sealed book, the first key set-up, recovery with a typed code, the recovery key's display
// and confirmation, and the viewer key. Every body passes the account gate (a refusal is the rejection
// text), checks `owner` before any request and answers {"ok":true,...} or {"ok":false,"error":kind}.
//
//   book_open -> {"me":..|null,"ok":true,"owner":"<instance>-<generation>"}
//   book_status(owner) -> {"ok":true,"state":"setup"} | {"code":"012 345","ok":true,"recovery":b,"state":"locked"}
//                         | {"ok":true,"recovery":b,"state":"unlocked"}
//   "setup" -> book_setup(owner);  unlocked without recovery -> book_new_recovery(owner)
//   book_load(owner) -> {"book":..|null,"ok":true,"version":n}
//   book_save(owner, expected, book) -> {"ok":true,"version":expected+1} | "conflict" (with "version")
//                         | "damaged" (the server answered another version; nothing recorded)
//                         | "bad-request" (expected below 0 or the largest value; nothing sent)
//   book_recover(owner, code) -> {"ok":true} | "invalid-code" (nothing sent for a code that cannot decode)
//   book_recovery_key(owner) -> {"ok":true,"recoveryKey":"XXXX-..."|null}; then book_recovery_key_saved
//   book_viewer_key(owner) -> {"client_key":"<64 hex>"|null,"ok":true}
//
// Typed recovery codes and confirmed keys are taken by value and wiped before the body ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/desktop/account/auth_commands.h"

namespace quil::desktop {

asio::awaitable<AccountAnswer> book_open(Account& a);
asio::awaitable<AccountAnswer> book_status(Account& a, std::string owner);
asio::awaitable<AccountAnswer> book_load(Account& a, std::string owner);
// Seals `book` (compact JSON, members in byte order) bound to the account and expected + 1, and sends
// PUT "/v1/address-book" {"version": expected, "blob"}.
asio::awaitable<AccountAnswer> book_save(Account& a, std::string owner, int64_t expected, json::Value book);
asio::awaitable<AccountAnswer> book_setup(Account& a, std::string owner);
asio::awaitable<AccountAnswer> book_new_recovery(Account& a, std::string owner);
asio::awaitable<AccountAnswer> book_recover(Account& a, std::string owner, std::string key);
asio::awaitable<AccountAnswer> book_recovery_key(Account& a, std::string owner);
asio::awaitable<AccountAnswer> book_recovery_key_saved(Account& a, std::string owner, std::string key);

// Where the viewer's identity lives and how its public key is read without creating anything: the
// application's data folder, and the engine's peek (0 read, 1 no key file, anything else a failure).
struct ViewerKeySource {
  std::function<tl::expected<std::filesystem::path, std::string>()> data_dir;
  std::function<int(const char* dir, uint8_t out[32])> peek;
};
asio::awaitable<AccountAnswer> book_viewer_key(Account& a, std::string owner, ViewerKeySource source);

}  // namespace quil::desktop
