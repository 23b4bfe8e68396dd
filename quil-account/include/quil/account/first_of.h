#pragma once
// The first of two awaitables to end, the other cancelled: `a || b`, with both sides on one strand.
//
//   auto r = co_await first_of(step(), seam_sleep_for(kLimitUs));  // a step under a deadline
//
// On a pool of threads the two sides of a bare `a || b` run on any threads at once, and the side that
// ends first cancels the other from its own thread: that reaches into the other side's cancellation
// slot while its thread may be setting or clearing the same slot, which slots do not allow. Here both
// sides, and every race nested inside them, share one strand, so a slot is only ever touched by one
// thread at a time. A caller that is already on a strand keeps it. A cancellation from outside still
// arrives on the canceller's thread: a race is cancelled only by an enclosing first_of (or from its
// own strand).
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quil::account {

namespace first_of_detail {

using namespace asio::experimental::awaitable_operators;

template <class A, class B>
using Raced = decltype(std::declval<asio::awaitable<A>>() || std::declval<asio::awaitable<B>>());

template <class A, class B>
Raced<A, B> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  return std::move(a) || std::move(b);
}

}  // namespace first_of_detail

// The strand a race runs on: the executor itself when it is one, else a new strand over it. (The type
// is compared by hand: `target<T>()` of this asio does not check that the target is a T.)
inline asio::any_io_executor strand_for_race(const asio::any_io_executor& ex) {
  if (ex.target_type() == typeid(asio::strand<asio::any_io_executor>)) return ex;
  return asio::make_strand(ex);
}

template <class A, class B>
first_of_detail::Raced<A, B> first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  const asio::any_io_executor strand = strand_for_race(co_await asio::this_coro::executor);
  auto raced = first_of_detail::race(std::move(a), std::move(b));
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace quil::account
