// Reports only. Goals read off the figures: `api_send` p50 within 2.5x of a plain libcurl GET of the same
// URL on a kept-alive connection; an 8 MiB reply read with at most 2x its size of peak memory.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <curl/curl.h>
#include <unistd.h>

#include "quil/account/api.h"
#include "quil/account_server/server.h"

using namespace quil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 400;

double p50_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

asio::awaitable<void> api_rounds(const account::AccountApi& api, std::vector<double>& out) {
  for (int i = 0; i < kRounds + 20; ++i) {
    const auto t0 = Clock::now();
    auto r = co_await account::api_send(api, "GET", "/v1/bench", std::nullopt, std::string("token"));
    if (r) auto body = co_await r->read_all();
    if (i >= 20) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

asio::awaitable<void> read_big(const account::AccountApi& api, size_t& got) {
  auto r = co_await account::api_send(api, "GET", "/v1/big", std::nullopt, std::nullopt);
  if (r) {
    auto body = co_await r->read_all();
    if (body) got = body->size();
  }
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-http-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  auto server = account_server::AccountServer::start({.ca_file = ca});
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().c_str());
    return 1;
  }
  auto& s = **server;
  s.set_fault("/v1/bench", {.status = 200, .body = R"({"ok":true})"});
  s.set_fault("/v1/big", {.status = 200, .body = std::string(8 << 20, 'x')});
  auto identity = std::make_shared<account::DeviceIdentity>(account::device_new_identity());
  auto api = account::api_http_client(s.base_url(), identity, "1.0.59", {.ca_file = ca}).value();

  // Yardstick: one libcurl easy handle, kept alive, same URL.
  std::vector<double> plain;
  CURL* c = curl_easy_init();
  const std::string url = s.base_url() + "/v1/bench";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  for (int i = 0; i < kRounds + 20; ++i) {
    const auto t0 = Clock::now();
    curl_easy_perform(c);
    if (i >= 20) plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  curl_easy_cleanup(c);

  std::vector<double> ours;
  {
    asio::io_context io;
    asio::co_spawn(io, api_rounds(api, ours), asio::detached);
    io.run();
  }
  const double a = p50_us(ours), b = p50_us(plain);
  std::printf("api_send GET, kept-alive TLS: p50 %.1f us (with proof signing)\n", a);
  std::printf("plain libcurl GET, same URL:  p50 %.1f us\n", b);
  std::printf("ratio %.2fx (goal <= 2.5x)\n", a / b);

  // Peak memory of one 8 MiB reply: the high-water mark is reset first (clear_refs 5).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long rss0 = status_kib("VmRSS:");
  size_t got = 0;
  {
    asio::io_context io;
    asio::co_spawn(io, read_big(api, got), asio::detached);
    io.run();
  }
  const long hwm = status_kib("VmHWM:");
  std::printf("8 MiB reply: read %zu bytes, peak growth %ld KiB = %.2fx its size (goal <= 2x)\n", got, hwm - rss0,
              static_cast<double>(hwm - rss0) * 1024.0 / static_cast<double>(8 << 20));
  server->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
