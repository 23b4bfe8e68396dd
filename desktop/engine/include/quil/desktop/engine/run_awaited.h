#pragma once
// Runs one awaitable (an account request) to its end on a runtime of its own, for callers on plain
// threads: the assistance flow's steps and its followers.
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace quil::desktop {

template <class T>
T run_awaited(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace quil::desktop
