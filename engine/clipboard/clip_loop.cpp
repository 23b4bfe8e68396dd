#include "clip_loop.h"

#include "korvex/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kvx::clip {

bool ClipLoop::start(const std::string& display, Handlers handlers, int ready_ms) {
  h_ = std::move(handlers);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  try {
    thread_ = std::thread([this, display] { run(display); });
  } catch (...) {
    return false;
  }
  std::unique_lock<std::mutex> l(m_);
  if (ready_ms < 0) {
    ready_cv_.wait(l, [this] { return ready_ != 0; });
  } else {
    ready_cv_.wait_for(l, std::chrono::milliseconds(ready_ms), [this] { return ready_ != 0; });
  }
  return window_.load() != 0;
}

bool ClipLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!window_.load() || closing_.load()) return false;
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  return ::write(wake_fd_, &one, sizeof one) == sizeof one;
}

void ClipLoop::stop() {
  if (thread_.joinable() && !on_this_thread()) {
    closing_.store(1);
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != sizeof one) {
      // The eventfd cannot overflow with our counts; the loop also checks closing at least every timer.
    }
    thread_.join();
  }
  if (wake_fd_ >= 0 && !thread_.joinable()) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

void ClipLoop::run(std::string display) {
  auto cb = quil::clip::X11Clipboard::open(display.empty() ? nullptr : display.c_str());
  {
    std::lock_guard<std::mutex> l(m_);
    window_.store(cb ? 1 : 0);
    ready_ = 1;
  }
  if (cb && h_.on_ready) h_.on_ready(*cb);
  ready_cv_.notify_all();
  if (!cb) return;
  using Clock = std::chrono::steady_clock;
  auto next_timer = Clock::now() + std::chrono::milliseconds(h_.timer_ms);
  while (!closing_.load() && cb->alive()) {
    for (const auto& change : cb->pump())
      if (h_.on_change) h_.on_change(*cb, change);
    std::vector<Task> work;
    {
      std::lock_guard<std::mutex> l(m_);
      work.swap(tasks_);
    }
    for (auto& t : work) t(*cb);
    if (!work.empty()) continue;  // a task may have queued events of its own
    const auto now = Clock::now();
    if (now >= next_timer) {
      if (h_.on_timer) h_.on_timer(*cb);
      next_timer = now + std::chrono::milliseconds(h_.timer_ms);
      continue;
    }
    const int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next_timer - now).count()) + 1;
    pollfd fds[2] = {{cb->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (!cb->alive()) break;
    ::poll(fds, 2, wait);
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      while (::read(wake_fd_, &n, sizeof n) == sizeof n) {
      }
    }
  }
  {
    std::lock_guard<std::mutex> l(m_);
    window_.store(0);
    tasks_.clear();
  }
  if (h_.on_end) h_.on_end(*cb);
  if (!cb->alive()) log_print_wrap("clip", "the display went: the clipboard stays this computer's");
}

uint32_t clip_fnv1a32(const char* data, size_t len) {
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < len; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 16777619u;
  }
  return hash;
}

std::string clip_note_unsent(UnsentGate& gate, Unsent reason, unsigned long error, uint64_t now) {
  static const char* const kNames[] = {"ours", "hidden", "busy", "off"};
  const int i = int(reason);
  if (gate.logged[i] && now - gate.last[i] < 10'000'000) return "";
  gate.logged[i] = true;
  gate.last[i] = now;
  char line[96];
  if (error != 0)
    std::snprintf(line, sizeof line, "a change of this clipboard not sent: %s (%lu)", kNames[i], error);
  else
    std::snprintf(line, sizeof line, "a change of this clipboard not sent: %s", kNames[i]);
  return line;
}

bool clip_marked_secret(quil::clip::X11Clipboard& cb, int timeout_ms) {
  const auto targets = cb.targets(timeout_ms);
  if (std::find(targets.begin(), targets.end(), quil::clip::kPasswordHintTarget) == targets.end()) return false;
  const auto value = cb.read(quil::clip::kPasswordHintTarget, timeout_ms);
  return value && value->compare(0, std::strlen(quil::clip::kPasswordHintSecret), quil::clip::kPasswordHintSecret) == 0;
}

}  // namespace kvx::clip
