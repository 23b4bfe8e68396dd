#pragma once
// The host's shared state, apart from the endpoint and the threads: the flags other threads read,
// the host lock with the agent state and the pending layout request, the input marks, the rumble
// state. The control dispatcher, the injector and the watch logic work on it with `now` as an
// argument and reach the outside only through `HostLink`, so tests build a core and a recording
// link and nothing else.
//
// Locks: `lock` (the host lock) and `pad_lock` are held for short sections only and never around a
// call of the link that sends or ends a session: messages decided under the host lock are queued in
// an `AgentMessages` and sent after it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent_state.h"
#include "capture_loop.h"
#include "field/field_shared.h"
#include "quil/base/event.h"

namespace kvx::host {

// Messages of the watch thread.
enum class WatchMessage { StopAgent, LayoutRequest, Wake };

class HostLink {
 public:
  virtual ~HostLink() = default;
  // sess_send_control on the host's endpoint (dropped without a session).
  virtual void send_control(const char* name, const char* value) = 0;
  virtual uint64_t current_session() = 0;
  virtual int end_session_if_current(uint64_t id) = 0;
  virtual void log(const char* tag, const char* text) = 0;
  // The watch thread runs, started when it was missing and the host is not stopping.
  virtual bool ensure_watch() = 0;
  // Posts to the watch thread; false when there is none or the post failed.
  virtual bool post_watch(WatchMessage m) = 0;
  // HostConfig.on_agent_name; its result (0 without one).
  virtual int agent_name(const char* name) = 0;
  // sess_send_blob_ex and sess_blob_state on the host's endpoint (-1 without one).
  virtual int send_blob(uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number) {
    (void)kind, (void)data, (void)len, (void)number;
    return -1;
  }
  virtual int blob_state(uint32_t number) {
    (void)number;
    return -1;
  }
  // The field thread runs, started when it was missing and the host is not stopping.
  virtual bool ensure_field() { return false; }
};

// Keys and buttons the host holds down for the viewer, so that nothing stays pressed. Written by the
// network thread and by the watch thread's Win+Space: each value is atomic.
struct InputMarks {
  std::atomic<uint8_t> keys_down[256] = {};
  std::atomic<uint8_t> buttons_down[16] = {};
  std::atomic<int32_t> keys_held{0};
  std::atomic<int32_t> max_keys{0};
  std::atomic<int32_t> max_buttons{0};
};

struct RumbleState {
  int live = 0;
  uint64_t session = 0;
  uint64_t token = 0;
  uint64_t expiry = 0;
  uint32_t sequence = 0;
  // What the last reset forgot, so that the same session and token continue the sequence.
  uint64_t last_session = 0;
  uint64_t last_token = 0;
  uint32_t last_sequence = 0;
};

enum class PadKind { Xbox360, DualShock4 };

struct HostCore {
  // ---- Session and permission flags
  // The flags the capture thread shares with the rest of the host (session, stop, key frame, rate,
  // view, display, CRISP, cursor, wallpaper) and the sizes it publishes for input mapping.
  quil::hostvideo::HostVideoShared video;
  std::atomic<int> input_off{0};
  std::atomic<int> clipboard_off{0};
  std::atomic<int> mouse_held{0};
  std::atomic<int> drag_out_pending{0};
  // Wake-ups of threads that count rather than block (the capture and gamepad threads read them).
  std::atomic<int> capture_wakes{0};
  // The capture thread waits on it between passes; host_wake_capture sets it.
  quil::Event capture_wake{quil::Event::Reset::automatic};
  std::atomic<int> pad_wakes{0};
  // The gamepad thread sleeps on it between cycles; wake_pad_thread sets it.
  quil::Event pad_wake{quil::Event::Reset::automatic};
  void wake_pad_thread() {
    pad_wakes.fetch_add(1);
    pad_wake.set();
  }
  // Another part of the host owns these windows and threads; without them the answers are the
  // ones for a missing thread.
  std::atomic<int> clipboard_window{0};
  // The clipboard window's answer to "clip?": set before clipboard_window, read after it.
  std::function<bool()> clip_ask;
  // The drag paths (set with clip_ask, read after clipboard_window): the injection step for the
  // viewer's pointer and left button (true: the drag took the event), and the drag control messages.
  std::function<bool(int kind, int32_t x, int32_t y)> drag_input;
  std::function<void(const char* name, const char* value, bool left_held, int32_t x, int32_t y)> drag_control;
  std::atomic<int> field_thread{0};
  // The field thread's flags and requests (field/field_shared.h).
  FieldShared field;

  // ---- The host lock and what it guards
  std::mutex lock;
  AgentState agent;
  char layout_language[16] = {};
  char layout_id[24] = {};

  // ---- Input (network thread, and the session end on the same thread)
  InputMarks marks;
  std::atomic<int> last_x{0}, last_y{0};
  // The window that was in front when the last request was approved (0: none).
  std::atomic<uint64_t> approved_window{0};
  uint64_t desktop_checked_at = 0;
  std::string injector_desktop;

  // ---- Local input guards (written by the watch thread)
  std::atomic<int> watch_exists{0};
  std::atomic<int> watch_run{0};
  std::atomic<int> guards_ready{0};
  std::mutex watch_desktop_lock;
  std::string watch_desktop;

  // ---- Gamepad
  std::mutex pad_lock;
  RumbleState rumble;
  PadKind pad_kind = PadKind::Xbox360;
  int pad_fail_mark = 0;
  std::atomic<int> pad_on_request{0};
  // Unplug the pad at the gamepad thread's next cycle ("pad-off", forbidden input, session end).
  std::atomic<int> pad_release{0};
  // The gamepad thread checks its driver at its next cycle and reports it even unchanged.
  std::atomic<int> pad_check_due{0};
  // "pad-install": the gamepad thread's state decides; set before pad_thread, read after it.
  std::function<void(uint64_t now)> pad_install;
  std::atomic<int> pad_thread{0};
  // The next "game-front" goes out even unchanged (session start); the flags of the program in front.
  std::atomic<int> game_front_force{0};
  std::atomic<uint32_t> game_flags{0};

  HostCore() { agent_state_init(agent, 1); }
};

// Everything the capture thread must see at once: counts the wake and sets its event.
inline void host_wake_capture(HostCore& core) {
  core.capture_wakes.fetch_add(1);
  core.capture_wake.set();
}

// Sends every queued message in order.
void send_messages(HostLink& link, const AgentMessages& out);
// printf-style log line through the link.
void host_log(HostLink& link, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The host's reaction to a change of the driving agent: the watch thread's run flag, the log line
// and the app's callback; its result.
int agent_drive_changed(HostCore& core, HostLink& link);
// Local input at the host: pauses the agent and sends the report.
void agent_pause_on_local_input(HostCore& core, HostLink& link, uint64_t now);

}  // namespace kvx::host
