#pragma once
// Connection attempts: the front end names each viewer connection with a UUID text of its own so that
// it can cancel exactly that connection, even before the back end has answered, and so that one click
// never starts two connections.
//
//   auto a = attempt_register(registry, id);          // "assistance-attempt-invalid" / -reused / -capacity
//   attempt_bind_view(**a, view_id);                  // the opening starts a native view for it
//   attempt_guard_register_view(**a, check, view_id); // the account step, under the attempt's lock
//   attempt_finish(**a);                              // the command ended
//
//   auto c = attempt_cancel(registry, id);            // from the cancel command
//   co_await attempt_wait_settled(*c);                // the opening has let go of its view
//
// Lock order: "attempt registry" before "attempt". No lock is held across a wait; every wake-up is
// sent after the attempt's lock is released.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

namespace quil::desktop {

inline constexpr size_t kAttemptCapacity = 128;
inline constexpr uint64_t kAttemptForgetUs = 1200ull * 1'000'000;

// A notification that wakes every task waiting on it at that moment. A waiter takes the serial
// (`arm`), reads its flags, and waits for a serial past the one it armed, so a wake-up between the
// read and the wait is not lost.
class WakeUp {
public:
  uint64_t arm() {
    std::lock_guard l(m_);
    return serial_;
  }
  void notify_all();
  // Completes on the waiter's executor once a wake-up after `armed` has been sent.
  asio::awaitable<void> wait(uint64_t armed) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, armed](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, std::move(*h));
          };
          {
            std::lock_guard l(m_);
            if (serial_ == armed) {
              waiters_.push_back(std::move(resume));
              return;
            }
          }
          resume();
        },
        asio::use_awaitable);
  }

private:
  std::mutex m_;
  uint64_t serial_ = 0;
  std::vector<std::function<void()>> waiters_;
};

struct ConnectAttempt {
  WakeUp wake;
  std::mutex lock;  // "attempt": every field below
  std::optional<std::string> view_id;
  std::optional<uint64_t> finished_at;  // monotonic µs
  bool cancelled = false;
  bool cancel_asked = false;  // cancelled by the cancel command, not by the end of its view
  bool finished = false;
  bool bound = false;
};
using AttemptPtr = std::shared_ptr<ConnectAttempt>;

struct AttemptRegistry {
  std::mutex lock;  // "attempt registry"
  std::map<std::string, AttemptPtr, std::less<>> map;
};

// 36 bytes, '-' at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool attempt_id_valid(std::string_view id);

tl::expected<AttemptPtr, std::string> attempt_registry_enter(AttemptRegistry& r, std::string_view id, bool cancel);
inline tl::expected<AttemptPtr, std::string> attempt_register(AttemptRegistry& r, std::string_view id) {
  return attempt_registry_enter(r, id, false);
}
// An id not yet registered leaves a cancelled tombstone, so a registration that arrives later is refused.
inline tl::expected<AttemptPtr, std::string> attempt_cancel(AttemptRegistry& r, std::string_view id) {
  return attempt_registry_enter(r, id, true);
}
// Forgets unbound attempts without a view whose finish time is 1200 s old (registry lock held).
void attempt_registry_scan(std::map<std::string, AttemptPtr, std::less<>>& map, uint64_t now_us);

void attempt_finish(ConnectAttempt& a);
// "assistance-cancelled" when cancelled, finished or already bound.
tl::expected<void, std::string> attempt_bind_view(ConnectAttempt& a, std::string_view view_id);
// The admission context's account step: its yes/no, or its failure text.
using AttemptStep = std::function<tl::expected<bool, std::string>()>;
// Runs `check` under the attempt's lock unless the attempt is cancelled (or finished without a view);
// a yes records the view id.
tl::expected<bool, std::string> attempt_guard_register_view(ConnectAttempt& a, const AttemptStep& check,
                                                            std::string_view view_id);
tl::expected<bool, std::string> attempt_guard_native_proof(ConnectAttempt& a, const AttemptStep& proof);
void attempt_end_unbound(ConnectAttempt& a);
std::optional<std::string> attempt_view_id(ConnectAttempt& a);
bool attempt_cancelled(ConnectAttempt& a);
// Whether the cancel command has cancelled it. The connection command races its opening against this:
// the opening's own close of a view it gave up also marks the attempt cancelled, and must not turn
// the opening's error into a cancel.
bool attempt_cancel_asked(ConnectAttempt& a);

asio::awaitable<void> attempt_wait_cancelled(AttemptPtr a);
asio::awaitable<void> attempt_wait_settled(AttemptPtr a);

}  // namespace quil::desktop
