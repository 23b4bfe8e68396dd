// What signing in costs the person: auth_sign_in then auth_verify (with the authenticator's code)
// against the stand-in over HTTPS on loopback, until the account is signed in and its tokens are in
// the store. Prints, from one run:
//   stretch   the password stretching alone (Argon2id at the account's cost) (the yardstick)
//   sign-in   the two commands, from the first request to the adopted session
// with the median and p95 of each in milliseconds and the ratio of the medians (the goal is 1.3 or
// less). Samples are interleaved so both see the same machine; reports only.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "quil/account/key_stretch.h"
#include "quil/account/opaque_protocol.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/auth_commands.h"

using namespace quil;
using namespace quil::desktop;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.run();
  return std::move(*out);
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double ms_since(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  constexpr const char* kEmail = "bench@example.test";
  constexpr const char* kPassword = "violet tram under seven bridges";
  const auto dir = std::filesystem::temp_directory_path() / ("quil-sign-in-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = account_server::AccountServer::start({.ca_file = dir / "ca.pem"});
  if (!server) return std::printf("stand-in: %s\n", server.error().c_str()), 1;
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);

  account::MemorySecretStore store;
  auto acct = account_setup({.keystore = {[&](std::string_view e) { return store.read(e); },
                                          [&](std::string_view e, std::string_view v) { return store.write(e, v); },
                                          [&](std::string_view e) { return store.remove_checked(e); }}});
  asio::thread_pool blocking(1);
  const AccountApp app{*acct, blocking.get_executor(),
                       [&] { return tl::expected<std::filesystem::path, std::string>(dir / "cache"); }};
  int rc = 0;
  if (auto r = run(auth_retry_storage(app)); !r) {
    std::printf("storage: %s\n", r.error().c_str());
    rc = 1;
  } else if (auto id = run(account_server::stand_in_make_account(account_require_client(*acct).value()->api, kEmail,
                                                                  kPassword, "246810"));
             !id) {
    std::printf("account: %s\n", id.error().c_str());
    rc = 1;
  }

  std::vector<double> stretch, sign_in;
  const auto ksf = account::opaque::account_config().ksf;
  const std::vector<uint8_t> input(64, 0x5c);
  for (int i = 0; i < rounds && rc == 0; ++i) {
    auto t = SteadyClock::now();
    if (!account::stretch_key(ksf, input)) rc = 1;
    stretch.push_back(ms_since(t));

    t = SteadyClock::now();
    auto started = run(auth_sign_in(app, kEmail, kPassword));
    const json::Value* challenge = started ? started->find("challenge") : nullptr;
    auto verified = challenge ? run(auth_verify(*acct, challenge->as_string(), "246810", false)) : started;
    sign_in.push_back(ms_since(t));
    if (!verified || !verified->find("me")) {
      std::printf("sign-in failed: %s\n", verified ? json::to_text(*verified).c_str() : verified.error().c_str());
      rc = 1;
    }
    run(auth_sign_out(*acct, nullptr));
  }
  blocking.join();
  if (rc == 0) {
    std::printf("Argon2id: %u KiB, %u passes, %u lanes; %d rounds each, interleaved\n", ksf.memory_kib, ksf.passes,
                ksf.lanes, rounds);
    std::printf("  stretch   median %8.1f ms   p95 %8.1f ms   (yardstick)\n", pct(stretch, 0.5), pct(stretch, 0.95));
    std::printf("  sign-in   median %8.1f ms   p95 %8.1f ms\n", pct(sign_in, 0.5), pct(sign_in, 0.95));
    std::printf("  ratio of medians %.2f (goal <= 1.3)\n", pct(sign_in, 0.5) / pct(stretch, 0.5));
  }
  acct.reset();
  server->reset();
  std::filesystem::remove_all(dir);
  return rc;
}
