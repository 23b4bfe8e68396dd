#include "quil/host/worker_log.h"

#include <mutex>

#include "korvex/engine.h"
#include "quil/base/clock.h"

namespace quil::host {
namespace {
std::mutex tap_lock;
std::function<void(const std::string&)>& tap_slot() {
  static std::function<void(const std::string&)> tap;
  return tap;
}
}  // namespace

void main_log(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text)
    if (c != '\0') line.push_back(c);
  log_print_wrap("host", line.c_str());
  std::lock_guard g(tap_lock);
  if (tap_slot()) tap_slot()(line);
}

bool LogLimiter::admit(uint64_t now_us, uint64_t& held) {
  std::lock_guard g(m_);
  if (!started_ || now_us - window_start_ >= window_us_) {
    started_ = true;
    window_start_ = now_us;
    written_ = 0;
  }
  if (written_ >= per_window_) {
    ++held_;
    return false;
  }
  ++written_;
  held = held_;
  held_ = 0;
  return true;
}

void main_log_limited(LogLimiter& limiter, std::string_view text, std::string_view what) {
  uint64_t held = 0;
  if (!limiter.admit(mono_us(), held)) return;
  main_log(text);
  if (held > 0) main_log(std::to_string(held) + " more " + std::string(what) + " were not logged");
}

void main_log_tap(std::function<void(const std::string&)> tap) {
  std::lock_guard g(tap_lock);
  tap_slot() = std::move(tap);
}

}  // namespace quil::host
