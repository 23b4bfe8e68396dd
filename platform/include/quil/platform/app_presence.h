#pragma once
// Whether the app that asked for a temporary assistance is still there: its process, the session
// it runs in, and the indicator window it shows. In place of OpenProcess (SYNCHRONIZE), a zero
// WaitForSingleObject, ProcessIdToSessionId, WTSGetActiveConsoleSessionId, IsWindow,
// IsWindowVisible, IsIconic and GetWindowThreadProcessId.
//
// Sessions: a Windows session number maps to the uid of whoever owns it here. The active console
// session is the console user's uid (console_session.h); a process's session is the uid it runs as.
//
//   auto p = ProcessWatch::open(pid);          // a pidfd: a reused pid never answers for the app
//   if (p && p->running() && active_console_session() == process_session(pid)) ...
//   auto w = open_x11_indicator_windows(":0");
//   w->shown(window, pid);                     // exists, viewable, not iconic, _NET_WM_PID == pid
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quil::presence {

class ProcessWatch {
public:
  // None when the process does not exist (or is already reaped) or cannot be opened.
  static std::optional<ProcessWatch> open(pid_t pid);
  ProcessWatch(ProcessWatch&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ProcessWatch& operator=(ProcessWatch&& o) noexcept;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();
  // A zero-time wait: true while the process has not ended.
  bool running() const;

private:
  explicit ProcessWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The session a process runs in (the uid it runs as); none when there is no such process.
std::optional<uint32_t> process_session(pid_t pid);
// The session at the console (the console user's uid); none when nobody sits there.
std::optional<uint32_t> active_console_session();

// The indicator window check of one display. Thread-safe: one connection behind its own lock.
class IndicatorWindows {
public:
  virtual ~IndicatorWindows() = default;
  // The window exists, is viewable (mapped with its parents), is not iconic (WM_STATE or
  // _NET_WM_STATE_HIDDEN) and names `pid` in _NET_WM_PID. A window of 0 is never shown.
  virtual bool shown(uint64_t window, uint32_t pid) = 0;
  // One bare round trip to the server (XGetWindowAttributes of the root): the yardstick of benches.
  virtual void round_trip() = 0;
};

// The X11 check of `display` (null: $DISPLAY); null when the display cannot be opened.
std::unique_ptr<IndicatorWindows> open_x11_indicator_windows(const char* display);

}  // namespace quil::presence
