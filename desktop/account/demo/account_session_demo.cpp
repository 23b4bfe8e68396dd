// account-session-demo: the account client's session end to end, against the stand-in over HTTPS and
// the Secret Service the caller provides (tools/demo/account-session-demo.sh runs it in a private
// keyring). It makes an account through the stand-in's control path, signs in with the password
// (OPAQUE), keeps the session in the keyring, lets the access token expire on the monotonic clock,
// makes two calls at once that share one refresh, rebuilds the account state from the keyring and
// resumes the session. Prints each step; exits non-zero when one goes wrong. Secrets are never printed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/clock.h"
#include "quil/desktop/account/account.h"
#include "quil/platform/credentials.h"

using namespace quil;

namespace {

template <typename T>
T run(asio::awaitable<T> aw, size_t threads = 1) {
  asio::thread_pool pool(threads);
  std::optional<T> out;
  asio::co_spawn(pool, std::move(aw), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  pool.join();
  return std::move(*out);
}

asio::awaitable<std::pair<tl::expected<account::Me, account::AccountError>, tl::expected<account::Me, account::AccountError>>>
two_calls(account::AccountClient& c) {
  const auto me = [](std::string_view s) { return account::me_from_json(s); };
  using namespace asio::experimental::awaitable_operators;
  // Both start before either finishes.
  auto both = co_await (account::client_authorised_json(c, "GET", "/v1/me", std::nullopt, me) &&
                        account::client_authorised_json(c, "GET", "/v1/me", std::nullopt, me));
  co_return std::make_pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

bool entry_present(const char* name) {
  auto v = credentials::keystore_get(name);
  return v && v->has_value();
}

int fail(const char* what, const std::string& why) {
  std::printf("FAILED: %s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-session-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = account_server::AccountServer::start({.ca_file = dir / "ca.pem"});
  if (!server) return fail("stand-in", server.error());
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);
  std::printf("account server stand-in at %s\n", (*server)->base_url().c_str());

  // The monotonic clock seam, so that the demo can let an hour pass.
  TestClock clock(system_mono_us(), system_wall_us());
  ScopedClock scoped(clock);
  std::string account_id;
  {
    auto a = desktop::account_setup();
    std::printf("start: %s\n", desktop::account_require_client(*a).error().c_str());
    asio::thread_pool blocking(1);
    auto retried = run(desktop::account_storage_retry_worker(
        {*a, blocking.get_executor(), [&] { return tl::expected<std::filesystem::path, std::string>(dir / "cache"); }}));
    blocking.join();
    if (!retried) return fail("storage retry", retried.error());
    auto client = desktop::account_require_client(*a).value();
    std::printf("storage retry: client made, device identity in the keyring: %s\n",
                entry_present("device-keys") ? "yes" : "no");
    if (!entry_present("device-keys")) return fail("storage retry", "no device identity in the keyring");

    auto id = run(account_server::stand_in_make_account(client->api, "demo@example.test", "a demo passphrase 42",
                                                        std::nullopt));
    if (!id) return fail("make account", id.error());
    account_id = *id;
    auto tokens = run(account_server::stand_in_password_sign_in(client->api, "demo@example.test", "a demo passphrase 42",
                                                                std::nullopt, account::client_device_info(*client)));
    if (!tokens) return fail("password sign-in", tokens.error().kind);
    auto me = run(account::client_complete_sign_in(*client, account::events_current_generation(*client),
                                                   std::move(*tokens)));
    if (!me) return fail("sign-in completion", me.error().kind);
    std::printf("signed in with the password (OPAQUE) as %s <%s>; keyring holds the owner and refresh token: %s\n",
                me->id.c_str(), me->email.c_str(),
                entry_present("account-refresh-owner") && entry_present("account-refresh-token") ? "yes" : "no");
    if (!entry_present("account-refresh-owner") || !entry_present("account-refresh-token"))
      return fail("password sign-in", "the keyring does not hold the session");

    clock.set_mono_us(clock.mono_us() + 3'600'000'000ull);  // only the monotonic clock moves
    clock.set_wall_us(system_wall_us());                     // proofs carry the real time
    std::printf("an hour later the access token has expired: %s\n",
                account::client_stored_access_token(*client) ? "no" : "yes");
    if (account::client_stored_access_token(*client)) return fail("expiry", "the access token is still held");
    const uint64_t refreshes = (*server)->count("/v1/auth/refresh");
    const uint64_t mes = (*server)->count("/v1/me");
    auto both = run(two_calls(*client));  // one thread: both are waiting before the refresh ends
    if (!both.first || !both.second) return fail("two calls", "a call failed");
    const uint64_t refreshed = (*server)->count("/v1/auth/refresh") - refreshes;
    std::printf("two calls at once: %llu refresh, %llu GET /v1/me (one verification, two calls' own)\n",
                static_cast<unsigned long long>(refreshed),
                static_cast<unsigned long long>((*server)->count("/v1/me") - mes));
    if (refreshed != 1) return fail("two calls", "they did not share one refresh");
  }
  {
    clock.set_wall_us(system_wall_us());
    auto a = desktop::account_setup();
    auto client = desktop::account_require_client(*a);
    if (!client) return fail("rebuilt state", client.error());
    auto me = run(account::client_resume_session(**client));
    if (!me || !*me) return fail("resume", me ? "no session" : me.error().kind);
    std::printf("account state rebuilt from the keyring (client made at start), session resumed as %s\n",
                (*me)->id.c_str());
    if ((*me)->id != account_id) return fail("resume", "another account");
    if (!account::client_sign_out_local(**client)) return fail("sign-out", "the refresh token stayed");
    desktop::account_bump_storage_generation(*a);
    std::printf("signed out: refresh token still in the keyring: %s\n", entry_present("account-refresh-token") ? "yes" : "no");
    if (entry_present("account-refresh-token")) return fail("sign-out", "the refresh token is still in the keyring");
  }
  server->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
