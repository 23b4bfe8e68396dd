#pragma once
// The host's three drag paths, carried out: files the viewer drags over or drops on the picture become
// a real drag on this desktop (the drag helper grips them and the host presses the left button), and
// files dragged out of the picture here are caught by the helper and announced to the viewer.
//
// `HostDragger` holds the host's drag state (drag_state.h) under its drag lock and carries out the
// actions decided there. Everything outside comes in through `HostDragOutlets`, so the tests run it
// with a recording desktop, a test clock and the real helper process.
//
// Threads: the network thread (the offer callback, the viewer's input, control messages), the host's
// clipboard thread (grips, catch, hide, let go: posted to it), the helper's reader thread (grip events,
// caught files, asks for a grip's files), a saver thread per save of a grip's files for the helper.
// Locks: the drag lock guards the state and is held around the injected moves and presses the grip
// needs (never around a send, a helper command or a wait); the helper lock guards the helper pointer
// and is held for a command write only, never while a helper stops (its reader may be waiting for the
// drag lock's commands); the files lock guards the kept grip's data object, its saved files and the
// savers (a saver's answer is written after it is left).
//
//   HostDragger drag(outlets);
//   drag.on_offer(offer);                  // network thread, kinds 2 and 4
//   drag.on_input(kDragInputRelease, x, y) // network thread: true when the event is the drag's
//   drag.stop();                           // host stop: the helper goes
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clip_handover.h"
#include "clip_x11_bridge.h"
#include "drag_helper.h"
#include "drag_state.h"
#include "quil/platform/ole.h"
#include "quil/base/event.h"

namespace kvx::clip {

inline constexpr uint64_t kHelperRetryUs = 30'000'000;
inline constexpr int kLetGoWaitMs = 1000;

struct HostDragOutlets {
  // Work for the host's clipboard thread; false when it cannot be posted (no window).
  std::function<bool(std::function<void()>)> post;
  std::function<void(const char* name, const char* value)> send_control;
  std::function<bool()> session_up, clipboard_allowed, input_allowed, guards_ready;
  // The host is stopping: the helper's answers are ignored from then on (none: never).
  std::function<bool()> host_stopping;
  // The drag's own injection (called under the dragger's locks; any thread).
  std::function<bool(int32_t x, int32_t y)> move;  // false over one of the app's private windows
  std::function<void(bool down)> left_button;
  std::function<std::optional<std::pair<int32_t, int32_t>>()> pointer;
  // An offer's point (picture pixels) on this desktop.
  std::function<std::pair<int32_t, int32_t>(int32_t x, int32_t y)> map_point;
  // The offer's data object for the helper (clip_mta_call); empty when none.
  std::function<std::vector<uint8_t>(const TransferOffer&)> marshal;
  // A grip's promised files saved for the person at the console, in their own folder and as them, as
  // file URIs; empty when they cannot be had. Asked for a helper process, which cannot reach the data
  // object itself (none: such a helper gets no files).
  std::function<std::vector<std::string>(quil::ole::DataObject&)> save_files;
  // Whether the grip's files could be saved for the person now (their folder can be written, as them):
  // a drop on a program here always saves them first, so without it nothing is gripped (none: always).
  std::function<bool()> can_save;
  // Caught files announced as dragged out (kind 3); 0 or -1.
  std::function<int(const std::vector<std::string>&)> announce_out;
  std::function<void()> drag_out_announced;  // drag_out_pending := 1
  // A new helper; none when it cannot start.
  std::function<DragHelper*(DragFilesCallback, DragEventCallback, void*)> new_helper;
  uint64_t (*clock)() = clock_now_us;
  std::function<void(int ms)> sleep;
  int let_go_wait_ms = kLetGoWaitMs;
};

class HostDragger {
 public:
  explicit HostDragger(HostDragOutlets out);
  ~HostDragger();
  HostDragger(const HostDragger&) = delete;
  HostDragger& operator=(const HostDragger&) = delete;

  // The offer callback's part for kinds 2 and 4 (network thread).
  void on_offer(const TransferOffer& offer);
  // One posted drag offer, on the clipboard thread.
  void grip_offer(ClipOwnedOffer& offer);
  // 1 when a live helper exists after the call.
  int helper_ensure();
  // The helper's callbacks.
  void on_event(int kind, int32_t grip, int32_t value);
  void on_caught_files(const std::vector<std::string>& paths);
  // The injection step for the viewer's pointer and left button (DragInputKind) at a desktop point:
  // true when the drag took the event (swallowed, or the drop carried out here).
  bool on_input(int kind, int32_t x, int32_t y);
  // Control messages of the viewer.
  void on_drag_out(const char* value, bool left_held, int32_t x, int32_t y);
  void on_drag_in(const char* value);
  void on_drag_taken();
  // The session went down: hide and let go.
  void on_session_down();
  // Letting go, on the clipboard thread.
  void let_go();
  // Host stop: nothing more is done; the helper stops.
  void stop();

  HostDrag state();  // a copy, for tests and logs

 private:
  void run(const DragActions& a, int kind, int32_t grip, int32_t value, bool input_allowed, int32_t current,
           int state);
  void send_report(const std::string& value);
  void keep_files(int32_t grip, const std::vector<uint8_t>& block);
  void files_wanted(int32_t grip);
  void reap_savers();
  void with_helper(const std::function<void(DragHelper*)>& f);
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  HostDragOutlets out_;
  std::mutex drag_m_;  // the drag lock
  HostDrag d_;
  quil::Event let_go_{quil::Event::Reset::manual};
  std::mutex helper_m_;
  DragHelper* helper_ = nullptr;
  bool helper_failed_ = false;
  uint64_t helper_failed_at_ = 0;
  std::atomic<int> stopping_{0};
  // The latest grip's data object, for a helper that asks for its files: the block as sent, unmarshalled
  // at the first ask; its files are saved once (a failed save is tried again at the next ask).
  std::mutex files_m_;
  int32_t files_grip_ = 0;
  std::vector<uint8_t> files_block_;
  std::shared_ptr<quil::ole::DataObject> files_obj_;
  bool files_saving_ = false;
  std::vector<std::string> files_uris_;
  struct Saver {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Saver> savers_;  // saves under way or ended, joined when ended and at stop
};

// The in-process helper's runner: the catcher's command loop over a pair of descriptors (commands in,
// answers out), returning when the commands end, and saying first whether its window exists. Both
// programs that host (the host worker and the desktop program) register their catcher here; without one
// there is no in-process helper.
void clip_set_catcher_runner(CatcherRun runner);
CatcherRun clip_catcher_runner();

}  // namespace kvx::clip
