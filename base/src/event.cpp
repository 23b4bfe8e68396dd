#include "quil/base/event.h"

namespace quil {

void Event::set() {
  {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  if (manual_) cv_.notify_all(); else cv_.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> g(m_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> g(m_);
  return set_;
}

void Event::wait() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return set_; });
  if (!manual_) set_ = false;
}

bool Event::wait_for(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> l(m_);
  if (!cv_.wait_for(l, timeout, [&] { return set_; })) return false;
  if (!manual_) set_ = false;
  return true;
}

}  // namespace quil
