// Reports only. Five signed-in clients keep the stand-in's event stream open the way the desktop does
// (quil::desktop::events_stream_task), but each gives a stream up at a random moment now and then and
// opens another, as a client on a poor network or a program that restarts does; the stand-in pushes a
// book change every few seconds. A sixth client asks GET /v1/me every two seconds. Printed from the
// same run: /v1/me's time in the first minute (the yardstick) against the last minute, the probes that
// failed or took over 5 s, the streams the stand-in holds against the five the clients hold, its
// connections left half-closed (CLOSE-WAIT) and its threads. Goal: no failed probe and none over
// 5 s, the last minute's median within 2x of the first's (its p99 of some 30 probes is their slowest
// one, printed but too noisy for a goal on a busy machine), streams and threads back to about what
// five clients need.
//   account_soak_bench [--minutes 30]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "../bench_util.h"
#include "quil/account/client.h"
#include "quil/account/signup.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/events_task.h"

using namespace quil;
using Clock = std::chrono::steady_clock;

namespace {

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::shared_ptr<account::AccountClient> signed_in(account_server::AccountServer& server, const std::string& ca, int i) {
  account::ApiSettings settings;
  settings.ca_file = ca;
  auto client = account::client_create(server.base_url(), std::make_unique<account::MemorySecretStore>(), "1.0.59",
                                       settings);
  if (!client) return nullptr;
  auto pending = run(account_server::stand_in_sign_up((*client)->api, "soak" + std::to_string(i) + "@example.test",
                                                      "a soak passphrase", false));
  if (!pending) return nullptr;
  auto me = run(account::signup_finish(*client, *pending, true));
  return me ? *client : nullptr;
}

// The stand-in's sockets on `port` in CLOSE-WAIT (the client closed, the server has not).
int close_wait(uint16_t port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && state == "08") ++n;
    }
  }
  return n;
}

size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--minutes") minutes = std::max(1, std::atoi(argv[++i]));
  const auto dir = std::filesystem::temp_directory_path() / ("quil-soak-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  auto server = account_server::AccountServer::start({.ca_file = ca});  // the program's own defaults
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().c_str());
    return 1;
  }
  const size_t threads_at_start = threads_now();
  std::vector<std::shared_ptr<account::AccountClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(signed_in(**server, ca, i));
    if (!clients.back()) {
      std::fprintf(stderr, "client %d could not sign up\n", i);
      return 1;
    }
  }
  std::atomic<bool> over{false};
  std::vector<std::atomic<uint64_t>> received(5);
  std::vector<std::thread> streams;
  for (int i = 0; i < 5; ++i) {
    streams.emplace_back([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1u);
      auto client = clients[static_cast<size_t>(i)];
      auto started = account::events_watch_for_owner(*client, account::book_owner_text(*client));
      if (!started || !*started) return;
      desktop::EventStreamStop stop;
      desktop::EventStreamSeams seams = stop.seams([client] { return client; },
                                                   [&, i](std::string_view, const json::Value&) { ++received[i]; });
      // A piece waited for up to 3..40 s: the quiet comment comes every 10 s, so now and then a
      // stream is given up and its connection closed by the client while the server still writes.
      seams.piece_deadline = [&rng] {
        return wait_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 40000)(rng)));
      };
      asio::io_context io;
      asio::co_spawn(io, desktop::events_stream_task(std::move(seams), **started), asio::detached);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (!over) co_await wait_for(std::chrono::milliseconds(100));
        stop.stop();
        (void)account::client_sign_out_local(*client);
      }, asio::detached);
      io.run();
    });
  }
  std::vector<double> first, last;
  int failed = 0, slow = 0, probes = 0;
  uint64_t pushed = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  auto prober = clients[5];
  const auto read_me = [](std::string_view s) { return json::from_text<json::Value>(s); };
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    auto me = run(account::client_authorised_json(*prober, "GET", "/v1/me", std::nullopt, read_me));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++probes;
    if (!me) ++failed;
    if (ms > 5000) ++slow;
    if (t0 - start < std::chrono::minutes(1)) first.push_back(ms);
    if (end - t0 <= std::chrono::minutes(1)) last.push_back(ms);
    if (probes % 3 == 0) {
      (*server)->events().push("event: book\ndata: {\"version\":" + std::to_string(++pushed) + "}\n\n");
    }
    if (probes % 150 == 0)
      std::printf("%3d min: streams open %zu, CLOSE-WAIT %d, threads %zu, probes failed %d\n",
                  static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start).count()),
                  (*server)->events().open(), close_wait((*server)->port()), threads_now(), failed);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const size_t open_at_end = (*server)->events().open();
  const int close_wait_at_end = close_wait((*server)->port());
  const size_t threads_at_end = threads_now();
  over = true;
  for (auto& t : streams) t.join();
  uint64_t least = UINT64_MAX, most = 0;
  for (auto& r : received) {
    least = std::min<uint64_t>(least, r);
    most = std::max<uint64_t>(most, r);
  }
  std::printf("%d minutes, 5 streams, %d probes of GET /v1/me\n", minutes, probes);
  std::printf("first minute (yardstick): p50 %.1f ms  p99 %.1f ms\n", bench::pct(first, 0.5), bench::pct(first, 0.99));
  std::printf("last minute:              p50 %.1f ms  p99 %.1f ms  (p50 %.2fx the yardstick's, goal <= 2x)\n",
              bench::pct(last, 0.5), bench::pct(last, 0.99), bench::pct(last, 0.5) / bench::pct(first, 0.5));
  std::printf("probes failed %d, over 5 s %d (goal 0)\n", failed, slow);
  std::printf("at the end: streams the stand-in holds %zu (the clients hold at most 5), CLOSE-WAIT %d, "
              "threads %zu (%zu before the clients)\n",
              open_at_end, close_wait_at_end, threads_at_end, threads_at_start);
  std::printf("book changes pushed %llu, received per client %llu..%llu\n", static_cast<unsigned long long>(pushed),
              static_cast<unsigned long long>(least), static_cast<unsigned long long>(most));
  for (auto& c : clients) c.reset();
  server->reset();
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
