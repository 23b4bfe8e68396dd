// What loading the address book costs: book_load (GET over HTTPS on loopback, the version rules, the
// seal opened, the JSON parsed, the version recorded) against the stand-in, for books of 10, 1,000 and
// 5,000 computers (about 1 KB each). Prints, from one run, per size:
//   open+parse   opening the same sealed bytes and parsing them with base/'s codec directly
//   curl+parse   the yardstick: the same reply fetched from the same stand-in over HTTPS with one kept-alive
//                libcurl easy handle (the same headers, a fresh proof made before the clock starts), its
//                Base64 decoded, the seal opened and the book parsed
//   book_load    the command, from the call to its answer
// with the median and p95 in milliseconds (the yardstick's middle half too, to show it holds still) and
// the ratio of the medians to the yardstick (the goal is 1.5 or less at 5,000). Samples are interleaved
// so all see the same machine, after a few warm-up rounds that are not counted; reports only.
//   book_load_bench [rounds=40]
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "quil/account/book.h"
#include "quil/account/dpop.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/records/account/book.h"
#include "quil/desktop/account/book_commands.h"
#include "bench_util.h"

using namespace quil;
using namespace quil::desktop;
using SteadyClock = std::chrono::steady_clock;
using bench::pct;

namespace {

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.run();
  return std::move(*out);
}

double ms_since(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

std::string book_of(int computers) {
  std::string notes(900, 'n');
  std::string b = R"({"computers":[)";
  for (int i = 0; i < computers; ++i) {
    if (i) b += ',';
    b += R"({"id":"c-)" + std::to_string(i) + R"(","name":"Computer )" + std::to_string(i) +
         R"(","address":")" + std::to_string(100000000 + i) + R"(","group":null,"notes":")" + notes + "\"}";
  }
  b += R"(],"groups":[],"passwords":{},"pairs":{}})";
  return b;
}

size_t keep_body(char* data, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(data, size * n);
  return size * n;
}

// The yardstick's fetch: GET `url` on the kept-alive handle `c` with the command's two headers; the
// reply's body, or "" when it failed.
std::string curl_get(CURL* c, const std::string& url, const std::string& proof, const std::string& token) {
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, ("DPoP: " + proof).c_str());
  headers = curl_slist_append(headers, ("Authorization: DPoP " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) != CURLE_OK || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      status != 200)
    body.clear();
  curl_slist_free_all(headers);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  // Rounds run first and not counted, each size: both connections (the command's and the yardstick's)
  // are open, their TLS sessions made and the stand-in's threads awake before any time is taken.
  constexpr int kWarmRounds = 3;
  constexpr const char* kEmail = "bench@example.test";
  constexpr const char* kPassword = "violet tram under seven bridges";
  const auto dir = std::filesystem::temp_directory_path() / ("quil-book-load-bench-" + std::to_string(::getpid()));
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
  std::string account_id, owner;
  if (auto r = run(auth_retry_storage(app)); !r) {
    std::printf("storage: %s\n", r.error().c_str());
    rc = 1;
  } else if (auto id = run(account_server::stand_in_make_account(account_require_client(*acct).value()->api, kEmail,
                                                                  kPassword, std::nullopt));
             !id) {
    std::printf("account: %s\n", id.error().c_str());
    rc = 1;
  } else {
    account_id = *id;
    auto started = run(auth_sign_in(app, kEmail, kPassword));
    const json::Value* challenge = started ? started->find("challenge") : nullptr;
    auto verified = challenge ? run(auth_verify(*acct, challenge->as_string(), "", false)) : started;
    auto opened = run(book_open(*acct));
    if (opened && opened->find("owner")) owner = opened->find("owner")->as_string();
    auto set_up = run(book_setup(*acct, owner));
    if (!verified || !set_up || !set_up->find("ok")->as_bool()) {
      std::printf("set-up failed\n");
      rc = 1;
    }
  }
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_CAINFO, (dir / "ca.pem").c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const std::string book_url = (*server)->base_url() + "/v1/address-book";
  int64_t version = 1;
  for (int computers : {10, 1000, 5000}) {
    if (rc != 0) break;
    auto client = account_require_client(*acct).value();
    const account::Key32 key = client->book_key.lock()->value();
    const std::string text = book_of(computers);
    const std::vector<uint8_t> sealed = account::crypto_book_seal(
        key.span(), account_id, version, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    (*server)->book().set_book(account_id, version, sealed);
    std::vector<double> direct, fetched, load;
    for (int i = -kWarmRounds; i < rounds && rc == 0; ++i) {
      auto token = run(account::client_access_token(*client, account::events_current_generation(*client)));
      if (!token) {
        std::printf("token: %s\n", token.error().kind.c_str());
        rc = 1;
        break;
      }
      const std::string proof = account::device_dpop_proof(*client->api.identity, "GET", book_url, *token);
      auto t = SteadyClock::now();
      const std::string reply = curl_get(curl, book_url, proof, *token);
      bool fetched_ok = false;
      if (auto body = account::book_body_from_json(reply)) {  // the Base64 decoded here
        auto plain = account::crypto_book_open(key.span(), account_id, body->version, body->blob);
        fetched_ok = plain && json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
      }
      fetched.push_back(ms_since(t));
      t = SteadyClock::now();
      auto opened = account::crypto_book_open(key.span(), account_id, version, sealed);
      const bool parsed =
          opened && json::parse(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
      direct.push_back(ms_since(t));
      t = SteadyClock::now();
      auto loaded = run(book_load(*acct, owner));
      load.push_back(ms_since(t));
      if (i < 0) direct.pop_back(), fetched.pop_back(), load.pop_back();
      if (!parsed || !fetched_ok || !loaded || !loaded->find("book")) {
        std::printf("load failed: %s\n", loaded ? json::to_text(*loaded).substr(0, 200).c_str() : loaded.error().c_str());
        rc = 1;
      }
    }
    if (rc == 0) {
      std::printf("%d computers, %.2f MB sealed; %d rounds each, interleaved\n", computers,
                  static_cast<double>(sealed.size()) / 1e6, rounds);
      std::printf("  open+parse  median %8.2f ms   p95 %8.2f ms\n", pct(direct, 0.5), pct(direct, 0.95));
      std::printf("  curl+parse  median %8.2f ms   p95 %8.2f ms   (yardstick; middle half %.2f-%.2f ms)\n",
                  pct(fetched, 0.5), pct(fetched, 0.95), pct(fetched, 0.25), pct(fetched, 0.75));
      std::printf("  book_load   median %8.2f ms   p95 %8.2f ms\n", pct(load, 0.5), pct(load, 0.95));
      std::printf("  book_load / curl+parse medians %.2f%s\n", pct(load, 0.5) / pct(fetched, 0.5),
                  computers == 5000 ? " (goal <= 1.5)" : "");
    }
    ++version;
  }
  curl_easy_cleanup(curl);
  blocking.join();
  acct.reset();
  server->reset();
  std::filesystem::remove_all(dir);
  return rc;
}
