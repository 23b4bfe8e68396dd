#pragma once
// The host's gamepad thread: runs `host_pad_cycle` (pad_host.h) after each wait, from host start to host
// stop. The wait is the one `host_pad_wait_ms` gives (4 ms while retrying, 250 ms idle, shorter for a
// live rumble), asleep on the core's pad event and cut short when `wake_pad_thread` sets it.
#include <atomic>
#include <memory>
#include <thread>

#include "pad_host.h"

namespace kvx::host {

class PadThread {
 public:
  PadThread(HostCore& core, quil::padbus::SimBus& bus, PadOutlets outlets, uint64_t (*clock)());
  ~PadThread() { stop(); }
  bool start();
  // Unplugs the pad and ends the thread (not from the thread itself).
  void stop();
  bool on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }
  PadHost& pad() { return pad_; }
  // How often the thread has come out of its wait.
  uint64_t wakeups() const { return wakeups_.load(); }

 private:
  void run();

  PadHost pad_;
  uint64_t (*clock_)();
  std::atomic<int> run_{0};
  std::atomic<uint64_t> wakeups_{0};
  std::thread thread_;
};

}  // namespace kvx::host
