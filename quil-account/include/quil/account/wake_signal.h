#pragma once
// A wake-all signal for coroutines: a task registers first, looks at some state, and then waits; a
// `raise` wakes every task registered at that moment, also one that registered but has not begun to
// wait yet (its wait ends at once), so a raise between the look and the wait is never lost. Tasks that
// register after the raise wait for the next one.
//
//   WakeSignal::Ticket t = signal.subscribe();
//   if (!ready()) co_await signal.wait(t);   // or raced: co_await (signal.wait(t) || seam_sleep_until(d))
//
// Thread-safe; a waiter is resumed on its own executor. Cancelling a wait (asio's cancellation, e.g. the
// losing side of `||`) ends it with asio::error::operation_aborted. A ticket that is dropped unwoken
// leaves the signal's list, so registrations never pile up.
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

namespace quil::account {

class WakeSignal {
public:
  struct Waiter;
  struct State;

  class Ticket {
  public:
    Ticket() = default;
    Ticket(std::shared_ptr<Waiter> w, std::weak_ptr<State> s) : w_(std::move(w)), s_(std::move(s)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }
    // Whether a raise reached this registration.
    bool woken() const;

  private:
    friend class WakeSignal;
    void leave();
    std::shared_ptr<Waiter> w_;
    std::weak_ptr<State> s_;
  };

  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  Ticket subscribe();
  void raise();
  // Ends when the ticket's registration was woken (at once when it already was).
  asio::awaitable<void> wait(const Ticket& t);
  // Registrations waiting for a raise.
  size_t registered() const;

private:
  std::shared_ptr<State> s_;
};

}  // namespace quil::account
