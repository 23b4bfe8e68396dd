#pragma once
// The monitor threads of an `Engine`'s open views, as the engine's end needs them: it stops them and
// waits until none runs, so that no thread looks at the views of an engine that is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quil::desktop {

struct ViewMonitors {
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  size_t running = 0;

  // A thread that may start; false once the engine ends.
  bool enter() {
    std::lock_guard l(m);
    if (stopping) return false;
    ++running;
    return true;
  }
  void leave() {
    {
      std::lock_guard l(m);
      --running;
    }
    cv.notify_all();
  }
  // Waits `d` or until the engine ends; true when it ends.
  bool pause(std::chrono::microseconds d) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return stopping; });
  }
  void stop() {
    std::unique_lock l(m);
    stopping = true;
    cv.notify_all();
    cv.wait(l, [&] { return running == 0; });
  }
};

}  // namespace quil::desktop
