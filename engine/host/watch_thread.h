#pragma once
// The watch thread: one per host, from the first session (or the first agent) to host stop. It owns
// the local input guards (an input watch on its own window-system connection) and a desktop of its
// own for the reports and Win+Space, and runs the logic of watch.h as events, posts and deadlines
// come.
//
// Guards are installed on the caller's thread (start, reinstall) and handed to the thread, so a
// session start learns at once whether they took.
#include <sys/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host_core.h"
#include "watch.h"

namespace kvx::host {

class WatchThread {
 public:
  WatchThread(HostCore& core, HostLink& link, std::string display, uint64_t (*clock)());
  ~WatchThread();
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  // Installs the guards and starts the thread; false when the thread could not start (the guards
  // may have failed while the thread runs: see guards_ready in the core).
  bool start();
  // Installs the guards again when they are not in force; whether they are now.
  bool reinstall();
  bool post(WatchMessage m);
  // Ends the thread and waits for it; false when called on the thread itself.
  bool stop();
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  bool install(bool log_failure);
  void loop();

  HostCore& core_;
  HostLink& link_;
  std::string display_;
  uint64_t (*clock_)();
  int wake_fd_ = -1;
  std::mutex m_;
  std::deque<WatchMessage> queue_;
  bool quit_ = false;
  std::unique_ptr<quil::desk::InputWatch> watch_;  // guarded by m_ until the thread takes it
  bool watch_new_ = false;
  std::unique_ptr<quil::desk::Desktop> desk_;
  std::thread thread_;
  WatchState state_;
};

}  // namespace kvx::host
