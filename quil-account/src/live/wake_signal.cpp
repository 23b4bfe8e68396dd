#include "quil/account/wake_signal.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quil::account {

struct WakeSignal::Waiter {
  std::mutex m;
  bool woken = false;
  std::function<void(std::error_code)> resume;  // set while a wait is suspended

  // Marks the registration woken and resumes its wait, if one is suspended.
  void wake() {
    std::function<void(std::error_code)> r;
    {
      std::lock_guard lk(m);
      woken = true;
      r = std::exchange(resume, nullptr);
    }
    if (r) r({});
  }
};

struct WakeSignal::State {
  mutable std::mutex m;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

WakeSignal::Ticket& WakeSignal::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    leave();
    w_ = std::move(o.w_);
    s_ = std::move(o.s_);
  }
  return *this;
}

bool WakeSignal::Ticket::woken() const {
  if (!w_) return false;
  std::lock_guard lk(w_->m);
  return w_->woken;
}

void WakeSignal::Ticket::leave() {
  auto w = std::exchange(w_, nullptr);
  if (!w) return;
  if (auto s = s_.lock()) {
    std::lock_guard lk(s->m);
    std::erase(s->waiters, w);
  }
}

WakeSignal::WakeSignal() : s_(std::make_shared<State>()) {}

WakeSignal::Ticket WakeSignal::subscribe() {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(s_->m);
    s_->waiters.push_back(w);
  }
  return Ticket(std::move(w), s_);
}

void WakeSignal::raise() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lk(s_->m);
    woken.swap(s_->waiters);
  }
  for (auto& w : woken) w->wake();
}

size_t WakeSignal::registered() const {
  std::lock_guard lk(s_->m);
  return s_->waiters.size();
}

asio::awaitable<void> WakeSignal::wait(const Ticket& t) {
  // The initiation captures a raw pointer only (g++ 12 can destroy a co_await temporary twice); the
  // ticket outlives its wait.
  Waiter* raw = t.w_.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [raw](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h, ex](std::error_code ec) { asio::post(ex, [h, ec]() mutable { (*h)(ec); }); };
        std::unique_lock lk(raw->m);
        if (raw->woken) {
          lk.unlock();
          resume({});
          return;
        }
        raw->resume = resume;
        if (slot.is_connected()) {
          // The waiter lives as long as the ticket, which outlives the wait and its cancellation.
          slot.assign([raw](asio::cancellation_type) {
            std::function<void(std::error_code)> r;
            {
              std::lock_guard held(raw->m);
              r = std::exchange(raw->resume, nullptr);
            }
            if (r) r(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace quil::account
