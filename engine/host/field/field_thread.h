#pragma once
// The field thread: one per host, from the first drive of an AI agent to host stop. While an agent
// drives it reads the focused field in the window in front every 250 ms (and at once for a
// "field?"), keeps the agent's field line current, and runs the "inspect?" requests with its own
// accessibility client. Between drives it idles in 250 ms waits.
//
// It owns its client (one per desktop) and a desktop of its own for the window and program in
// front; it reaches the endpoint only through the host's link.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host_core.h"
#include "quil/platform/desktop.h"
#include "uia_session.h"

namespace kvx::host {

inline constexpr uint32_t kFieldClientTimeoutMs = 500;
inline constexpr int kFieldPassMs = 250;

struct FieldThreadOptions {
  uint64_t (*clock)() = nullptr;
  UiaOpener opener;
  // The thread's own desktop (opened on the thread); null result: no window in front is known.
  std::function<std::unique_ptr<quil::desk::Desktop>()> open_desktop;
  // The inspection's pause between tries to send (null: a real sleep).
  void (*sleep_ms)(void* user, int ms) = nullptr;
  void* sleep_user = nullptr;
  std::shared_ptr<std::string> display;  // what the real opener reads
};

// The options of a real host on `display`: the AT-SPI client and the X11 desktop.
FieldThreadOptions field_thread_options(const std::string& display, uint64_t (*clock)());

class FieldThread {
 public:
  FieldThread(HostCore& core, HostLink& link, FieldThreadOptions options);
  ~FieldThread();
  FieldThread(const FieldThread&) = delete;
  FieldThread& operator=(const FieldThread&) = delete;

  bool start();
  // Ends the thread and waits for it; false when called on the thread itself.
  bool stop();

 private:
  void loop();
  // One pass; false when the desktop changed under the thread.
  bool pass(UiaSession* s, quil::desk::Desktop* desk, int number);

  HostCore& core_;
  HostLink& link_;
  FieldThreadOptions options_;
  std::atomic<int> quit_{0};
  bool logged_no_client_ = false;
  std::thread thread_;
};

}  // namespace kvx::host
