#pragma once
// A bounded first-in first-out queue between threads: producers offer without waiting, the one
// consumer waits. Closing the sender wakes the consumer once the queue is empty; closing the
// receiver makes every later offer answer `closed`.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quil::host {

enum class Offer { taken, full, closed };

template <class T>
class BoundedQueue {
public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  Offer try_push(T item) {
    std::lock_guard g(m_);
    if (receiver_gone_) return Offer::closed;
    if (items_.size() >= capacity_) return Offer::full;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return Offer::taken;
  }
  // Waits for the next item; none once the sender is closed and the queue is empty.
  std::optional<T> pop() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return !items_.empty() || sender_gone_; });
    if (items_.empty()) return std::nullopt;
    T t = std::move(items_.front());
    items_.pop_front();
    return t;
  }
  void close_sender() {
    std::lock_guard g(m_);
    sender_gone_ = true;
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard g(m_);
    receiver_gone_ = true;
    items_.clear();
  }
  size_t size() const {
    std::lock_guard g(m_);
    return items_.size();
  }

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace quil::host
