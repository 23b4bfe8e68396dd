#include "endpoint_link.h"

namespace quil::hostvideo {

void run_capture_thread(CaptureLoop& loop, const std::function<void(int ms)>& wait, uint64_t (*clock)()) {
  loop.clock = clock;
  while (loop.shared.stopping.load() == 0) {
    const StepResult r = capture_step(loop, clock());
    if (r.wait_ms > 0 && loop.shared.stopping.load() == 0) wait(r.wait_ms);
  }
  capture_close(loop);
  loop.crisp.free();
}

}  // namespace quil::hostvideo
