#pragma once
// What the account client's tests share: running coroutines to their end, a store whose single entries
// can be made to fail, token sets, and a client over a memory store.
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "quil/account/client.h"

namespace quil::account::test {

// A coroutine function rather than a lambda: a lambda's captures die with the closure before it runs.
template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> aw, std::optional<T>* out) {
  T v = co_await std::move(aw);
  out->emplace(std::move(v));
}

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

inline void run(asio::awaitable<void> aw) {
  asio::io_context io;
  asio::co_spawn(io, std::move(aw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Runs `n` copies of a coroutine at once on a pool of threads and gives their results in start order.
template <typename T, typename Make>
std::vector<T> run_together(size_t n, Make make, size_t threads = 4) {
  asio::thread_pool pool(threads);
  std::vector<std::optional<T>> out(n);
  for (size_t i = 0; i < n; ++i)
    asio::co_spawn(pool, store_into(make(), &out[i]), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  pool.join();
  std::vector<T> done;
  for (auto& o : out) done.push_back(std::move(*o));
  return done;
}

// A memory store whose writes (or removals) of chosen entries fail, as the OS store can.
class PickyStore final : public SecretStore {
public:
  std::optional<std::string> read_opt(std::string_view n) override {
    return fail_reads ? std::nullopt : inner.read_opt(n);
  }
  tl::expected<std::optional<std::string>, std::string> read(std::string_view n) override {
    if (fail_reads) return tl::unexpected(std::string("store locked"));
    return inner.read(n);
  }
  tl::expected<void, std::string> write(std::string_view n, std::string_view t) override {
    if (failing_writes.count(std::string(n))) return tl::unexpected(std::string("write refused"));
    return inner.write(n, t);
  }
  void remove(std::string_view n) override {
    if (!failing_removes.count(std::string(n))) inner.remove(n);
  }

  MemorySecretStore inner;
  std::set<std::string> failing_writes, failing_removes;
  bool fail_reads = false;
};

inline Tokens tokens_for(std::string_view account, std::string_view access, std::string_view refresh,
                         uint64_t expires_in = 3600) {
  Tokens t;
  t.access_token = SecretBytes(access.data(), access.size());
  t.refresh_token = SecretBytes(refresh.data(), refresh.size());
  t.expires_in = expires_in;
  t.me.id = std::string(account);
  t.me.email = "e@x";
  return t;
}

// A client over a PickyStore; `base` may name a server that is never reached.
struct ClientUnderTest {
  std::shared_ptr<AccountClient> client;
  PickyStore* store = nullptr;  // owned by the client

  static ClientUnderTest make(std::string base = "https://127.0.0.1:9", ApiSettings settings = {}) {
    auto s = std::make_unique<PickyStore>();
    PickyStore* raw = s.get();
    auto c = client_create(base, std::move(s), "1.0.59", std::move(settings));
    return {c ? *c : nullptr, raw};
  }
  std::optional<std::string> entry(std::string_view name) const { return store->inner.peek(name); }
};

}  // namespace quil::account::test
