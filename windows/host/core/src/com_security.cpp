#include "quil/host/com_security.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "clip_handover.h"
#include "quil/base/clock.h"
#include "quil/host/worker_log.h"

namespace quil::host {
namespace {
std::atomic<int> pending_flag{0};
std::mutex settled_lock;
std::condition_variable settled_cv;
}  // namespace

int clip_com_security_pending(int flag) {
  // The engine's gate (its promises and drag hand-overs wait on it) follows the worker's.
  kvx::clip::clip_com_security_pending(flag);
  if (flag != 0) return pending_flag.exchange(1);
  int previous;
  {
    std::lock_guard g(settled_lock);
    previous = pending_flag.exchange(0);
  }
  settled_cv.notify_all();
  return previous;
}

bool clip_com_security_wait(std::chrono::milliseconds limit) {
  std::unique_lock g(settled_lock);
  return settled_cv.wait_for(g, limit, [] { return pending_flag.load() == 0; });
}

tl::expected<void, std::string> main_com_security_init() {
  const char* fault = std::getenv("QUIL_FAULT_COM_SECURITY");
  if (fault && *fault) return tl::unexpected(std::string(fault));
  return {};
}

void main_com_security_thread() {
  const uint64_t start = mono_us();
  auto r = main_com_security_init();
  const std::string ms = std::to_string((mono_us() - start) / 1000);
  if (r)
    main_log("COM security set in " + ms + " ms");
  else
    main_log("COM security not set (" + r.error() + ") in " + ms + " ms: a paste of the viewer's files may fail");
  clip_com_security_pending(0);
}

}  // namespace quil::host
