#include "pad_thread.h"

#include <chrono>

namespace kvx::host {

PadThread::PadThread(HostCore& core, quil::padbus::SimBus& bus, PadOutlets outlets, uint64_t (*clock)())
    : pad_{core, bus, std::move(outlets)}, clock_(clock) {
  pad_.clock = clock;
}

bool PadThread::start() {
  run_.store(1);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    run_.store(0);
    return false;
  }
  return true;
}

void PadThread::stop() {
  if (!thread_.joinable() || on_this_thread()) return;
  run_.store(0);
  pad_.core.wake_pad_thread();
  thread_.join();
}

void PadThread::run() {
  int seen = pad_.core.pad_wakes.load();
  while (run_.load()) {
    // Asleep for the cycle's wait (250 ms idle, 4 ms while retrying, less for a live rumble); a new
    // state, a request or the stop sets the event and the cycle runs at once.
    const int wait_ms = host_pad_wait_ms(pad_, clock_());
    if (pad_.core.pad_wakes.load() == seen && wait_ms > 0)
      pad_.core.pad_wake.wait_for(std::chrono::milliseconds(wait_ms));
    wakeups_.fetch_add(1);
    seen = pad_.core.pad_wakes.load();
    if (!run_.load()) break;
    host_pad_cycle(pad_, clock_());
  }
  host_pad_close(pad_);
}

}  // namespace kvx::host
