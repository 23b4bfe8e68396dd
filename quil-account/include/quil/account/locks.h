#pragma once
// The two kinds of lock the account client is built from.
//
//   Guarded<T>   a value behind its own plain mutex. `lock()` hands out a `Locked` that reads and writes
//                the value while it lives; it is never held across a network wait.
//   AsyncLock    a one-holder lock for coroutines (refresh, sign-in, two-factor, recovery): a waiter is
//                suspended, not blocked; waiters are admitted in the order they asked; the holder's
//                `Guard` gives the lock back when it is dropped, also when its coroutine is abandoned.
//                Cancelling a waiting coroutine (asio's cancellation, e.g. `||` with a timer) takes it
//                out of the queue: its wait ends with asio::error::operation_aborted, as any asio wait.
//
//   Guarded<uint64_t> generation;
//   { auto g = generation.lock(); ++*g; }
//
//   AsyncLock refresh;
//   AsyncLock::Guard held = co_await refresh.lock();   // released at the end of the scope
//
// Neither kind can be left "poisoned": a holder that throws unwinds its guard.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace quil::account {

template <typename T>
class Guarded {
public:
  class Locked {
  public:
    Locked(std::unique_lock<std::mutex> lk, T* v) : lk_(std::move(lk)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { lk_.unlock(); }

  private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };

  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(std::unique_lock(m_), &v_); }
  // A copy taken under the lock.
  T copy() {
    std::lock_guard lk(m_);
    return v_;
  }

private:
  std::mutex m_;
  T v_{};
};

class AsyncLock {
public:
  struct State;

  class Guard {
  public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    explicit operator bool() const { return s_ != nullptr; }
    // Gives the lock to the next waiter (or frees it); a second call does nothing.
    void release();

  private:
    std::shared_ptr<State> s_;
  };

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  asio::awaitable<Guard> lock();
  // The lock at once, or none while another holds it or waiters queue for it.
  std::optional<Guard> try_lock();
  bool held() const;
  size_t waiting() const;

private:
  std::shared_ptr<State> s_;
};

}  // namespace quil::account
