#pragma once
// Dragging files over, onto and out of the picture: the decisions of both sides, free of windows,
// helpers and the endpoint. Each function takes its state and `now` (engine clock, us) and answers
// what the caller is to do, in order; the callers (the picture window's drop target, the host's
// clipboard thread and the drag helper's reader) carry the actions out outside the drag lock.
//
// Host: an offer of kind 2 (dropped) or 4 (dragged over) starts a grip in the drag helper; its answers
// press and move the left button so the person's desktop sees a real drag, and the outcome goes back
// as "dropped". Viewer: the drop target announces a dragged-over offer, and withdraws it when the drag
// leaves or ends without a drop; drops are refused while the view is view only.
//
//   HostDrag d;
//   host_drag_offer_posted(d, x, y, now);
//   GripStart s = host_drag_begin(d, 4, items, bytes, x, y, now);      // s.grip: send "grip"
//   DragActions a = host_drag_on_event(d, kDragGripped, s.grip, 0, true, now);   // a.press ...
#include <cstdint>
#include <string>
#include <vector>

namespace kvx::clip {

inline constexpr uint64_t kDragRecentUs = 4'000'000;

enum HostDragState : int { kDragIdle = 0, kDragGripping = 1, kDragHolding = 2, kDragDropping = 3, kDragLetGo = 4,
                           kDragFailed = 5 };

struct HostDrag {
  int state = kDragIdle;
  int32_t grip = 0;
  int pending = 0;
  bool drop_pending = false, drop_wanted = false, button_ours = false, report_wanted = false;
  int32_t grip_x = 0, grip_y = 0, last_x = 0, last_y = 0;
  uint64_t last_time = 0;
  int items = 0;
  uint64_t bytes = 0;
  int32_t awaited = 0;  // the grip whose drop outcome is awaited
  bool awaited_report = false;
  int awaited_items = 0;
  uint64_t awaited_bytes = 0;
};

// What to do after a decision, in this order.
struct DragActions {
  bool press = false, move_last = false, release = false, wake_let_go = false;
  std::string report;  // the "dropped" value to send, empty for none
  bool refused_log = false;
  int32_t let_go = 0;  // ungrip this grip number (0: none)
  bool drop_now = false;
};

// The outcome texts of "dropped".
std::string host_drag_report_taken(int items, uint64_t bytes);
std::string host_drag_report_error(const char* what);  // "not-taken" or "cannot"

// The offer callback posted a drag offer at the mapped point.
void host_drag_offer_posted(HostDrag& d, int32_t x, int32_t y, uint64_t now);

struct GripStart {
  int32_t grip = 0;     // start this grip (0: none)
  std::string report;   // or send this "dropped" value
};
// The clipboard thread handles one posted drag offer (kind 2 or 4).
GripStart host_drag_begin(HostDrag& d, uint32_t kind, int items, uint64_t bytes, int32_t x, int32_t y, uint64_t now);
// Starting grip n failed (no helper, no data object, the command not written).
std::string host_drag_start_failed(HostDrag& d, int32_t grip, uint64_t now);
// An answer of the helper (kinds of drag_helper.h).
DragActions host_drag_on_event(HostDrag& d, int kind, int32_t grip, int32_t value, bool input_allowed, uint64_t now);
// The helper asks for grip n's files (a program it is dragged over or dropped on wants them): only the
// current grip while it is held or dropping, or while its drop's outcome is awaited.
bool host_drag_files_wanted(const HostDrag& d, int32_t grip);
// The end of the drop-now steps: the button is released; the grip is done when still current.
void host_drag_dropped(HostDrag& d, int32_t grip);
// The viewer's pointer moved during the drag; answers whether the held drag is to follow it.
bool host_drag_pointer(HostDrag& d, int32_t x, int32_t y);
// The viewer's left button came up at the point (its drop): drop at once when held.
bool host_drag_release(HostDrag& d, int32_t x, int32_t y);

// The injection step for the viewer's pointer moves and left-button presses and releases (drag lock
// held): whether the event goes in as usual, is swallowed, or is the drop of the held grip (move to
// the point and release the button here, then `host_drag_dropped`).
struct DragInput {
  enum Outcome { pass, swallow, drop_here } outcome = pass;
  int32_t grip = 0;    // drop_here: the grip dropped
  std::string report;  // a "dropped" value to send
};
enum DragInputKind : int { kDragInputMove = 0, kDragInputPress = 1, kDragInputRelease = 2 };
DragInput host_drag_input(HostDrag& d, int kind, int32_t x, int32_t y, uint64_t now);

// Letting go (the viewer's "drag-in" "0", the session's end): the grip to ungrip (0: nothing to wait
// for) and whether the button is ours; then, after the wait, the end (true: the button is to be released).
struct LetGo {
  int32_t grip = 0;
  bool button_ours = false;
};
LetGo host_drag_let_go_begin(HostDrag& d);
bool host_drag_let_go_end(HostDrag& d, int32_t grip);

// ---- viewer -----------------------------------------------------------------------------------------

struct PictureDrop {
  bool accepted = false;
  bool over = false;       // a dragged-over offer was announced for this drag
  uint32_t over_offer = 0; // its number, withdrawn when the drag leaves or ends without a drop
  int32_t last_x = -1, last_y = -1;
};

// What the drop target knows at a moment of the drag.
struct DropFacts {
  bool viewer = true, has_files = true, fx_ready = true, copy_allowed = true;
  bool takes_at_point = true;  // session up, clipboard on both sides, transfer not off, on the picture
  int host_live = 1;           // the host's "fx-live": -1 unknown, 0, 1
  bool view_only = false;
  int32_t hx = 0, hy = 0;      // the host point
};

struct DropActions {
  bool copy = false;           // the effect answered: COPY, else NONE
  bool announce_over = false;  // announce the files as dragged over (kind 4) at the host point
  bool announce_drop = false;  // announce them as dropped (kind 2) at the host point
  bool move = false;           // a pointer move to the host point
  bool button_up = false;      // then a release of the first button there
  bool drag_in_off = false;    // send "drag-in" "0"
  uint32_t withdraw = 0;       // withdraw this offer
  bool refused = false;        // the app hears "dropped" {"error":"refused"}
};

DropActions picture_drag_enter(PictureDrop& p, const DropFacts& f);
// After announce_over: the offer's number, or 0 when it was not taken.
void picture_drag_announced(PictureDrop& p, uint32_t offer, int32_t hx, int32_t hy);
DropActions picture_drag_over(PictureDrop& p, const DropFacts& f);
DropActions picture_drag_leave(PictureDrop& p);
DropActions picture_drop(PictureDrop& p, const DropFacts& f);

}  // namespace kvx::clip
