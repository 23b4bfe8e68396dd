// Reports only. Goal read off the figures: an authorised call with a held token (generation capture,
// token under the session lock, request, second generation check) within 1.1x of `api_send` of the same
// request, p50 of rounds taken alternately on the same kept-alive TLS connection in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil/account/client.h"
#include "quil/account_server/server.h"

using namespace quil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 600;
constexpr int kWarm = 40;

double p50_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const auto kRead = [](std::string_view s) { return json::from_text<json::Value>(s); };

asio::awaitable<void> rounds(account::AccountClient& c, std::vector<double>& ours, std::vector<double>& plain,
                             int& failures) {
  for (int i = 0; i < kRounds + kWarm; ++i) {
    auto t0 = Clock::now();
    auto a = co_await account::client_authorised_json(c, "GET", "/v1/bench", std::nullopt, kRead);
    const double ta = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    t0 = Clock::now();
    auto b = co_await account::api_get_json(c.api, "GET", "/v1/bench", std::nullopt, std::string("bench-token"), kRead);
    const double tb = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!a || !b) ++failures;
    if (i >= kWarm) {
      ours.push_back(ta);
      plain.push_back(tb);
    }
  }
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-authorised-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  auto server = account_server::AccountServer::start({.ca_file = ca});
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->set_fault("/v1/bench", {.status = 200, .body = R"({"ok":true})"});
  account::ApiSettings settings;
  settings.ca_file = ca;
  auto client = account::client_create((*server)->base_url(), std::make_unique<account::MemorySecretStore>(), "1.0.59",
                                       settings);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  *(*client)->token.lock() = account::HeldToken{SecretBytes("bench-token", 11), UINT64_MAX};
  std::vector<double> ours, plain;
  int failures = 0;
  {
    asio::io_context io;
    asio::co_spawn(io, rounds(**client, ours, plain, failures), asio::detached);
    io.run();
  }
  const double a = p50_us(ours), b = p50_us(plain);
  std::printf("authorised call, held token:  p50 %.1f us\n", a);
  std::printf("api_send, same request:       p50 %.1f us\n", b);
  std::printf("ratio %.3fx (goal <= 1.1x), %d failed rounds\n", a / b, failures);
  client->reset();
  server->reset();
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
