#include "pad_thread.h"

#include <chrono>

namespace kvx::host {

PadThread::PadThread(HostCore& core, quil::padbus::SimBus& bus, PadOutlets outlets, uint64_t (*clock)())
    : pad_{core, bus, std::move(outlets)}, clock_(clock) {}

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
  pad_.core.pad_wakes.fetch_add(1);
  thread_.join();
}

void PadThread::run() {
  int seen = pad_.core.pad_wakes.load();
  while (run_.load()) {
    // The wake counter is looked at every 2 ms: a new state reaches the pad within one look.
    const uint64_t until = clock_() + uint64_t(host_pad_wait_ms(pad_, clock_())) * 1000;
    while (run_.load() && pad_.core.pad_wakes.load() == seen && clock_() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = pad_.core.pad_wakes.load();
    if (!run_.load()) break;
    host_pad_cycle(pad_, clock_());
  }
  host_pad_close(pad_);
}

}  // namespace kvx::host
