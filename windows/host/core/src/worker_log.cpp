#include "quil/host/worker_log.h"

#include <mutex>

#include "korvex/engine.h"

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

void main_log_tap(std::function<void(const std::string&)> tap) {
  std::lock_guard g(tap_lock);
  tap_slot() = std::move(tap);
}

}  // namespace quil::host
