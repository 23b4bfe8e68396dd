#pragma once
// The other desktop of a QR sign-in, for the command bridge: a second account state over its own
// memory keystore signs in with a password, sets the address book's first key up (with a book sealed
// under it when asked), and approves the scanned text with the program's own QR commands.
//
//   POST /__test/qr/approve {"email","password","payload","book"?: <any JSON>}
//     -> {"preview":{..},"confirm":{..}}   (each the command's answer, or {"rejected": text})
#include <asio/thread_pool.hpp>

#include "client_fixture.h"
#include "quil/account/book.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/account/auth_commands.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/desktop/account/qr_commands.h"

namespace quil::desktop::bridge_test {

inline json::Value answer_value(const AccountAnswer& r) {
  if (r) return *r;
  json::Value v = json::Object{};
  v.set("rejected", r.error());
  return v;
}

inline std::string qr_approve(account_server::AccountServer& server, const json::Value& body) {
  using account::test::run;
  auto text = [&](std::string_view k) {
    const json::Value* v = body.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  account::MemorySecretStore store;
  KeystoreOps keystore{[&store](std::string_view e) { return store.read(e); },
                       [&store](std::string_view e, std::string_view v) { return store.write(e, v); },
                       [&store](std::string_view e) { return store.remove_checked(e); }};
  auto account = account_setup({.keystore = keystore});
  asio::thread_pool pool(1);
  AccountApp app{*account, pool.get_executor(),
                 [] { return tl::expected<std::filesystem::path, std::string>(std::filesystem::temp_directory_path()); }};
  json::Value out = json::Object{};
  auto started = run(auth_sign_in(app, text("email"), text("password")));
  const json::Value* challenge = started ? started->find("challenge") : nullptr;
  auto signed_in = run(auth_verify(*account, challenge && challenge->is_string() ? challenge->as_string() : "", "", false));
  auto opened = run(book_open(*account));
  const json::Value* owner = opened ? opened->find("owner") : nullptr;
  const std::string owner_text = owner && owner->is_string() ? owner->as_string() : "";
  out.set("setup", answer_value(run(book_setup(*account, owner_text))));
  if (const json::Value* book = body.find("book"); book && account->client()) {
    const std::string plain = json::to_text(*book);
    auto key = *account->client()->book_key.lock();
    const std::string id = server.account_id(text("email"));
    if (key)
      server.book().set_book(id, 1,
                             account::crypto_book_seal(key->span(), id, 1,
                                                       std::vector<uint8_t>(plain.begin(), plain.end())));
  }
  auto preview = run(auth_qr_inspect(*account, text("payload")));
  out.set("preview", answer_value(preview));
  const json::Value* handle = preview ? preview->find("owner") : nullptr;
  out.set("confirm", answer_value(run(auth_qr_confirm(*account, handle && handle->is_string() ? handle->as_string() : ""))));
  (void)signed_in;
  pool.join();
  return json::to_text(out);
}

}  // namespace quil::desktop::bridge_test
