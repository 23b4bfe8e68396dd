#pragma once
// A view's stop as the program makes it: `view_stop` answers -1 while the render thread is in a long
// pass (which a busy machine brings) and is called again until the view has stopped. A view left half
// stopped keeps its picture's drop target and window id, which the next test's view would then meet.
#include <chrono>
#include <thread>

#include "korvex/viewer.h"

namespace kvxtest {

// True once the view has stopped; false when it has not within `ms`.
inline bool stop_view(ViewerEngine* v, int ms = 20'000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (view_stop(v) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kvxtest
