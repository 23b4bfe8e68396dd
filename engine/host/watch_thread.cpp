#include "watch_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kvx::host {

WatchThread::WatchThread(HostCore& core, HostLink& link, std::string display, uint64_t (*clock)())
    : core_(core), link_(link), display_(std::move(display)), clock_(clock) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WatchThread::~WatchThread() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool WatchThread::install(bool log_failure) {
  std::string why;
  auto w = quil::desk::open_x11_input_watch(display_.empty() ? nullptr : display_.c_str(), &why);
  if (!w) {
    core_.guards_ready.store(0);
    if (log_failure)
      host_log(link_, "input", "private local input guards did not take (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  {
    std::lock_guard<std::mutex> l(m_);
    watch_ = std::move(w);
    watch_new_ = true;
  }
  {
    std::lock_guard<std::mutex> l(core_.watch_desktop_lock);
    core_.watch_desktop = desk_ ? desk_->input_desktop() : "";
  }
  core_.guards_ready.store(1);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

bool WatchThread::start() {
  if (thread_.joinable()) return true;
  if (wake_fd_ < 0) return false;
  desk_ = quil::desk::open_x11_desktop(display_.empty() ? nullptr : display_.c_str());
  if (!desk_) return false;
  install(true);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    core_.guards_ready.store(0);
    return false;
  }
  core_.watch_exists.store(1);
  return true;
}

bool WatchThread::reinstall() {
  if (core_.guards_ready.load()) return true;
  return install(false);
}

bool WatchThread::post(WatchMessage m) {
  if (!thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> l(m_);
    queue_.push_back(m);
  }
  uint64_t one = 1;
  return ::write(wake_fd_, &one, sizeof one) == sizeof one;
}

bool WatchThread::stop() {
  if (!thread_.joinable()) return true;
  if (on_this_thread()) return false;
  {
    std::lock_guard<std::mutex> l(m_);
    quit_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  core_.watch_exists.store(0);
  core_.guards_ready.store(0);
  return true;
}

void WatchThread::loop() {
  std::unique_ptr<quil::desk::InputWatch> watch;
  bool grabbed = false;
  std::vector<quil::desk::PersonEvent> events;
  for (;;) {
    std::deque<WatchMessage> msgs;
    {
      std::lock_guard<std::mutex> l(m_);
      if (quit_) break;
      if (watch_new_) {
        watch = std::move(watch_);
        watch_new_ = false;
        grabbed = false;
      }
      msgs.swap(queue_);
    }
    uint64_t now = clock_();
    for (WatchMessage m : msgs) {
      if (m == WatchMessage::StopAgent && core_.watch_run.load()) watch_stop_agent(core_, state_, link_, now);
      if (m == WatchMessage::LayoutRequest) watch_layout_request(core_, state_, *desk_, link_, now);
    }
    // The stop combination is grabbed only while an agent drives: otherwise it belongs to the programs.
    bool want = core_.watch_run.load() != 0;
    if (watch && want != grabbed) {
      if (watch->set_stop_grab(want)) {
        grabbed = want;
      } else {
        // A guard that cannot do its duty is no guard: the session does not go on without it.
        host_log(link_, "input", "private local input guards did not take (%s)", "the stop combination");
        core_.guards_ready.store(0);
        watch.reset();
        link_.end_session_if_current(link_.current_session());
      }
    }
    if (watch) {
      events.clear();
      watch->pump(events);
      for (auto& e : events) watch_person_event(core_, state_, link_, e, clock_());
      if (watch->lost()) {
        // The X server ended (sign-out, a restart of X): nothing guards the person's input any more.
        host_log(link_, "input", "private local input guards did not take (%s)", "the display went away");
        core_.guards_ready.store(0);
        watch.reset();
        link_.end_session_if_current(link_.current_session());
      }
    }
    uint64_t next = watch_run_due(core_, state_, *desk_, link_, clock_());
    now = clock_();
    int timeout = next > now ? static_cast<int>((next - now + 999) / 1000) : 0;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
  }
  if (watch && grabbed) watch->set_stop_grab(false);
}

}  // namespace kvx::host
