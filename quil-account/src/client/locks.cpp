#include "quil/account/locks.h"

#include <deque>
#include <functional>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quil::account {

struct AsyncLock::State : std::enable_shared_from_this<State> {
  // Hands the outcome to the waiter on its own executor. The guard travels inside the posted function:
  // if that function is destroyed unrun (its executor shut down), the guard passes the lock on.
  using Wake = std::function<void(std::error_code, Guard)>;
  struct Waiter {
    uint64_t id;
    Wake wake;
  };

  mutable std::mutex m;
  bool held = false;
  uint64_t next_id = 0;
  std::deque<Waiter> queue;

  static void release(std::shared_ptr<State> self) {
    std::unique_lock lk(self->m);
    if (self->queue.empty()) {
      self->held = false;
      return;
    }
    Waiter next = std::move(self->queue.front());
    self->queue.pop_front();
    lk.unlock();
    next.wake({}, Guard(std::move(self)));  // still held: ownership passes straight on
  }

  template <typename Handler>
  void enqueue(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    Wake wake = [h, ex](std::error_code ec, Guard g) {
      asio::post(ex, [h, ec, g = std::move(g)]() mutable { (*h)(ec, std::move(g)); });
    };
    std::unique_lock lk(m);
    if (!held) {
      held = true;
      lk.unlock();
      wake({}, Guard(shared_from_this()));
      return;
    }
    const uint64_t id = ++next_id;
    queue.push_back({id, std::move(wake)});
    // The hook goes in while the lock is held: once it is let go, a release on another thread may admit
    // this waiter, whose coroutine can then resume and end there, its slot with it.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        Wake w;
        {
          std::lock_guard held_lk(self->m);
          for (auto it = self->queue.begin(); it != self->queue.end(); ++it) {
            if (it->id != id) continue;
            w = std::move(it->wake);
            self->queue.erase(it);
            break;
          }
        }
        if (w) w(asio::error::operation_aborted, Guard());  // admitted meanwhile: nothing to take back
      });
    }
  }
};

void AsyncLock::Guard::release() {
  if (auto s = std::exchange(s_, nullptr)) State::release(std::move(s));
}

AsyncLock::AsyncLock() : s_(std::make_shared<State>()) {}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  // The initiation captures a raw pointer only (g++ 12 can destroy a co_await temporary twice); the
  // lock outlives every wait on it.
  State* raw = s_.get();
  Guard g = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
      [raw](auto handler) { raw->enqueue(std::move(handler)); }, asio::use_awaitable);
  co_return g;
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lk(s_->m);
  if (s_->held) return std::nullopt;
  s_->held = true;
  return Guard(s_);
}

bool AsyncLock::held() const {
  std::lock_guard lk(s_->m);
  return s_->held;
}

size_t AsyncLock::waiting() const {
  std::lock_guard lk(s_->m);
  return s_->queue.size();
}

}  // namespace quil::account
