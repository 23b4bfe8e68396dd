#pragma once
// The app connection a temporary assistance is bound to (`PipeAttachment`), and what the worker
// asks the system about that app: its process, its session, the console session and its indicator
// window. `AppPresence` is the seam: the worker uses the system's (pidfd, console user, X11), tests
// a fake they change at will.
//
//   auto a = attachment_make(presence, generation, peer_pid, peer_session);
//   assistance_indicator_shown(*a, window);  // app runs, console unchanged, window shown and the app's
//
// Nothing here takes a lock of the runtime or changes anything.
#include <cstdint>
#include <memory>
#include <optional>

namespace quil::host {

// An opened app process, kept open so a later check never meets a reused process id.
class AppProcess {
public:
  virtual ~AppProcess() = default;
  // A zero-time wait: true while the process has not ended.
  virtual bool running() const = 0;
};

class AppPresence {
public:
  virtual ~AppPresence() = default;
  virtual std::shared_ptr<AppProcess> open_process(uint32_t pid) = 0;
  virtual std::optional<uint32_t> process_session(uint32_t pid) = 0;
  virtual std::optional<uint32_t> console_session() = 0;
  // The window exists, is shown, is not minimised, and belongs to process `pid`.
  virtual bool window_shown(uint64_t window, uint32_t pid) = 0;
};

// The system's answers; the indicator windows are those of the display in $DISPLAY, whose
// connection is opened on first use (and again while it cannot be).
std::unique_ptr<AppPresence> app_presence_system();

struct PipeAttachment {
  uint64_t pipe_generation = 0;
  std::shared_ptr<AppProcess> process;  // none when the checks at attach failed
  uint32_t client_pid = 0;
  uint32_t console_session = 0;
  AppPresence* presence = nullptr;      // the runtime's; outlives every attachment
};

// The process is opened only for a known pid whose session is `client_session`, which must also
// be the console session; otherwise the attachment has no process and fails every check.
std::shared_ptr<PipeAttachment> attachment_make(AppPresence& presence, uint64_t pipe_generation, uint32_t client_pid,
                                                uint32_t client_session);

// The app's process runs, the console session is the attachment's, the window is not 0, exists,
// is shown and not minimised, and belongs to the attachment's process id; tested in that order.
bool assistance_indicator_shown(const PipeAttachment& a, uint64_t window);

// The app's process runs and the console session is the attachment's (the first two steps above).
bool attachment_app_alive(const PipeAttachment& a);

}  // namespace quil::host
