#pragma once
// The blocking pool: the runtime's threads stay free for the commands and the front end, so anything
// that may block for long (a wait on the UI thread, a UDP exchange, the credential store, a lock held
// while the in-process host is asked) runs as one step on a pool of its own, and the starting task
// awaits its result without blocking.
//
//   auto r = co_await blocking_run<int>(pool, [moved = std::move(input)] { return slow(moved); });
//   if (!r) ...;   // the step failed abnormally: the runtime's text for it
//
// A step owns what it was given (moved into it) and releases it when it ends, whatever its outcome; it
// runs exactly once, on a thread of the pool.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

namespace quil::desktop {

// The text a caller sees for a step that ended abnormally.
inline std::string blocking_failure_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("task failed: ") + x.what();
  } catch (...) {
  }
  return "task failed";
}

template <class T>
asio::awaitable<tl::expected<T, std::string>> blocking_run(asio::any_io_executor pool, std::function<T()> step) {
  using Out = tl::expected<T, std::string>;
  struct Job {
    std::function<T()> step;
    asio::any_io_executor pool;
  };
  // The job lives in this frame, which stays while the caller waits; what the co_await expression
  // holds is trivially destructible (g++ 12 destroys temporaries of a co_await expression twice).
  Job job{std::move(step), std::move(pool)};
  Job* jp = &job;
  auto init = [jp](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(jp->pool, [jp, h] {
      Out out = tl::unexpected(std::string("task failed"));
      try {
        // Taken out of the job: what the step was given is released when it ends.
        std::function<T()> s = std::move(jp->step);
        out = s();
      } catch (...) {
        out = tl::unexpected(blocking_failure_text(std::current_exception()));
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, out = std::move(out)]() mutable { std::move(*h)(std::move(out)); });
    });
  };
  Out result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(init, asio::use_awaitable);
  co_return result;
}

}  // namespace quil::desktop
