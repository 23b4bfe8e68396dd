#pragma once
// What the account demos share: running a command to its end, its answer as the front end sees it,
// and a desktop's account state over a keystore in memory (its own device identity).
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <unistd.h>

#include "quil/account/book.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/auth_commands.h"
#include "quil/desktop/account/book_commands.h"

namespace quil::desktop::demo {

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::thread_pool pool(1);
  std::optional<T> out;
  asio::co_spawn(pool, std::move(aw), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  pool.join();
  return std::move(*out);
}

// The command's answer as the front end would see it, or the rejection's text.
inline std::string shown(const AccountAnswer& r) { return r ? json::to_text(*r) : "rejected: " + r.error(); }

inline bool ok(const AccountAnswer& r) { return r && r->is_object() && r->find("ok") && r->find("ok")->as_bool(); }

inline std::string member(const AccountAnswer& r, std::string_view key) {
  const json::Value* v = r ? r->find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

struct DemoDesk {
  account::MemorySecretStore store;
  asio::thread_pool blocking{1};
  std::unique_ptr<Account> account;
  DemoDesk() {
    account = account_setup({.keystore = {[this](std::string_view e) { return store.read(e); },
                                          [this](std::string_view e, std::string_view v) { return store.write(e, v); },
                                          [this](std::string_view e) { return store.remove_checked(e); }}});
  }
  ~DemoDesk() { blocking.join(); }
  AccountApp app() {
    return {*account, blocking.get_executor(),
            [] { return tl::expected<std::filesystem::path, std::string>(std::filesystem::temp_directory_path()); }};
  }
  // Signed in with the password and no second factor, the account made at the stand-in first when
  // `make` is set.
  bool sign_in(const char* email, const char* password, bool make) {
    if (!run(auth_retry_storage(app()))) return false;
    auto client = account_require_client(*account);
    if (!client) return false;
    if (make && !run(account_server::stand_in_make_account((*client)->api, email, password, std::nullopt)))
      return false;
    auto in = run(auth_sign_in(app(), email, password));
    return ok(run(auth_verify(*account, member(in, "challenge"), "", false)));
  }
  // `book` (JSON text) sealed under this desktop's book key, put on the server at `version` as a save
  // would leave it; the signed-in account's id.
  std::string put_book(account_server::AccountServer& server, int64_t version, std::string_view book) {
    auto client = account_require_client(*account).value();
    const std::string account_id = client->owner.lock()->value_or("");
    server.book().set_book(account_id, version,
                           account::crypto_book_seal(client->book_key.lock()->value().span(), account_id, version,
                                                     std::span(reinterpret_cast<const uint8_t*>(book.data()), book.size())));
    return account_id;
  }
};

// A desktop signed in with a password (the account made on the stand-in first when `make` is set) and
// its book opened: `owner` is the owner text the book commands take.
struct PasswordDesk : DemoDesk {
  std::string owner;
  bool sign_in(const char* email, const char* password, bool make) {
    if (!DemoDesk::sign_in(email, password, make)) return false;
    auto opened = run(book_open(*account));
    if (!ok(opened)) return false;
    owner = opened->find("owner")->as_string();
    return true;
  }
};

// The stand-in over HTTPS with its CA in a fresh folder, and the environment that points every desktop
// made afterwards at it; stopped and its folder removed at the end. `server` is empty when it did not start.
struct DemoStandIn {
  std::filesystem::path dir;
  std::unique_ptr<account_server::AccountServer> server;
  explicit DemoStandIn(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto s = account_server::AccountServer::start({.ca_file = dir / "ca.pem"});
    if (!s) {
      std::printf("FAILED: stand-in: %s\n", s.error().c_str());
      return;
    }
    server = std::move(*s);
    ::setenv("TERVANE_API_URL", server->base_url().c_str(), 1);
    ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);
    std::printf("account server stand-in at %s\n", server->base_url().c_str());
  }
  ~DemoStandIn() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

// A failed step: its name and the answer are printed, and the demo will exit non-zero.
using Fail = std::function<void(const char* step, const AccountAnswer& r)>;

// A demo over a stand-in started in a fresh folder named from `name`: `steps` run with the server and
// `fail`, and return at the first failure. The exit code: 1 when the stand-in did not start or a step
// failed, else 0. What the steps made is gone before the stand-in stops.
inline int demo_main(const std::string& name,
                     const std::function<void(account_server::AccountServer&, const Fail&)>& steps) {
  DemoStandIn stand_in(name);
  if (!stand_in.server) return 1;
  int rc = 0;
  const Fail fail = [&rc](const char* step, const AccountAnswer& r) {
    std::printf("FAILED: %s: %s\n", step, shown(r).c_str());
    rc = 1;
  };
  steps(*stand_in.server, fail);
  return rc;
}

}  // namespace quil::desktop::demo
