#pragma once
// The view object behind the public viewer functions, shared by the viewer's own files (the object,
// the control handling, the render thread, the picture window). Locks, per view: input, frame queue,
// wallpaper, agent; each held for short sections and never while the app's functions run. The
// endpoint lock (re-entrant) guards the drawing-pass claim, the recovery budget and size reporting.
// Order: the view-table lock before a view's agent lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip_files.h"
#include "frame_copy.h"
#include "frame_queue.h"
#include "input_map.h"
#include "keyremap.h"
#include "korvex/viewer.h"
#include "pass.h"
#include "pad_forward.h"
#include "pad_poller.h"

namespace kvx::viewer {

// An auto-reset event: set wakes one wait, which clears it.
class WakeEvent {
public:
  void set() {
    {
      std::lock_guard<std::mutex> l(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True when it was set within `ms`.
  bool wait_ms(int ms) {
    std::unique_lock<std::mutex> l(m_);
    const bool got = cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return set_; });
    set_ = false;
    return got;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct PictureWindow;  // the X picture window (x_window.h)
struct PictureWindowDeleter {
  void operator()(PictureWindow* w) const;
};
struct SoundPlayout;   // playout.h

struct AgentRecord {
  uint64_t token = 0;
  uint64_t serial = 0;
  int active = 0, strong = 0, strong_at_status = 0;
  int code = 0;
  uint32_t offer = 0;
  std::string text;
  bool has_text = false;
  char peer[64] = {};
  int peer_present = 0;
  std::u16string name;
};

}  // namespace kvx::viewer

struct ViewerEngine {
  Endpoint* endpoint = nullptr;  // first: the app reads it directly
  ViewerConfig cfg{};
  std::string rv_host, data_dir;
  char own_name[64] = {};

  std::atomic<int> session_up{0};
  std::atomic<int> view_only{0};
  std::atomic<int> clipboard_wanted{1};
  std::atomic<int> host_clipboard_on{0};
  std::atomic<int> host_transfer_live{-1};
  std::atomic<int> host_elevated{0};
  std::atomic<int> wheel_speed{1000};

  // Window and its geometry (device pixels), radii (device-independent).
  std::unique_ptr<kvx::viewer::PictureWindow, kvx::viewer::PictureWindowDeleter> window;
  int win_x = 0, win_y = 0, win_w = 0, win_h = 0;
  double radii[4] = {0, 0, 0, 0};

  uint32_t view_id = 0;

  std::atomic<int> host_w{0}, host_h{0};
  int reported_w = 0, reported_h = 0;  // under the endpoint lock

  // Remote pointer shape (BGRA premultiplied), under the input lock.
  std::vector<uint8_t> cursor_pixels;
  int cursor_w = 0, cursor_h = 0, cursor_hx = 0, cursor_hy = 0;
  std::atomic<int> cursor_serial{0};
  std::atomic<int> remote_pointer_hidden{0};

  // Input: the window thread's state, and the session it belongs to.
  std::mutex input_lock;
  kvx::viewer::KeyRemap keys;
  kvx::viewer::WindowInput win_input;  // window thread (and view_set_view_only, under input_lock)
  uint64_t input_session = 0;
  int input_allowed = 0;
  kvx::viewer::ViewPad pad;  // under the input lock

  // Gamepad forwarding (pad_poller.h): the view's client of the gamepad thread, whether the picture
  // window has the keyboard focus, and whether it exists and is shown (published by the window calls).
  std::unique_ptr<kvx::viewer::ViewPadClient, kvx::viewer::ViewPadClientDeleter> pad_client;
  std::atomic<int> pad_focus{0};
  std::atomic<int> picture_shown{0};

  // Render thread.
  std::thread render_thread;
  kvx::viewer::WakeEvent render_wake;
  // The window was shown again or its shape grew back (a hole closed): what X uncovered holds no
  // picture until the next one is put there, so the render thread puts the last one again.
  std::atomic<bool> repaint_wanted{false};
  std::mutex ready_m;
  std::condition_variable ready_cv;
  int ready = 0;
  std::atomic<int> stop{0};
  std::atomic<int> render_failed{0};
  kvx::viewer::PassClaim claim;          // endpoint lock
  kvx::viewer::RecoveryBudget budget;    // endpoint lock

  std::mutex frame_lock;
  kvx::viewer::FrameQueue frames;

  // Sound.
  void* opus = nullptr;
  kvx::viewer::SoundPlayout* playout = nullptr;
  std::thread sound_thread;
  std::atomic<int> sound_stop{0};
  std::atomic<int> sound_packets{0};
  bool sound_started = false;

  std::mutex wallpaper_lock;
  std::vector<uint8_t> wallpaper;

  std::atomic<uint64_t> frames_shown{0};
  std::atomic<uint64_t> last_shown_us{0};
  // The capture time (this computer's clock) of the last presented picture, for latency figures.
  std::atomic<int64_t> last_shown_capture_us{0};

  std::atomic<int> agent_active{0}, agent_strong{0};
  std::atomic<int> agent_x{-1}, agent_y{-1};
  std::atomic<uint64_t> last_local_input_us{0};
  std::atomic<int> clicks{0};
  std::atomic<int> name_serial{0};

  std::mutex agent_lock;
  kvx::viewer::AgentRecord agent;

  // Frame copies for agents (frame_copy.h).
  kvx::viewer::FrameCopyState copy;

  // The drag out of the picture's promises pull through this holder (picture_drop.h).
  std::unique_ptr<kvx::clip::ClipLink> drag_link;
  kvx::clip::ClipHolder* drag_holder = nullptr;
};

namespace kvx::viewer {

// Runs `f` under the view's endpoint lock (always, also while the endpoint stops).
template <class F>
void with_endpoint_lock(ViewerEngine* v, F&& f) {
  ep_locked_call(v->endpoint, [](void* a) { (*static_cast<F*>(a))(); }, &f);
}

// One wrapper per app function: each checks its slot once.
void raise_event(ViewerEngine* v, const char* kind, const char* payload);
void raise_status(ViewerEngine* v, int32_t kind, const char* text);

// The render thread's body (render.cpp). It carries a name, so that tools and tests can find it.
void view_render_thread(ViewerEngine* v);
constexpr const char* kRenderThreadName = "view-render";
// Sets the failed flags and ends the session after a display step failed for `pass`; true when it
// applied to the current pass. Caller holds the endpoint lock.
bool view_end_for_display_failure(ViewerEngine* v, uint64_t pass);

// Input the window procedure hands over (control.cpp / input.cpp).
int view_queue_input(ViewerEngine* v, const InputEvent& e);
void view_release_held(ViewerEngine* v);
void view_input_session_reset(ViewerEngine* v, uint64_t session_id);
void view_on_control(void* user, const char* name, const char* value);
// The view table (16 slots) and its lock; a slot is read only under the lock.
constexpr int kViewTableSlots = 16;
std::mutex& view_table_lock();
ViewerEngine* view_table_slot(int i);
void view_note_local_input(ViewerEngine* v, uint64_t now_us);
void view_send_layout(ViewerEngine* v);
void view_queue_keys(ViewerEngine* v, const KeyTransition* t, int n);
// A button at window point (x, y): sent when the point maps.
void view_send_button(ViewerEngine* v, int button, int pressed, int x, int y);
std::optional<PicturePoint> view_map_window_point(ViewerEngine* v, int x, int y);

}  // namespace kvx::viewer
