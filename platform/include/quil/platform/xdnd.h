#pragma once
// Drag and drop between programs on X11: the XDND protocol (version 5) with files as "text/uri-list".
//
// Both ends are written against Xlib and hold no thread of their own: the owner of the Display runs
// its event loop and hands every event to them.
//
// A drop target (`XdndTarget`) marks its window XdndAware and answers the source's client messages
// (XdndEnter, XdndPosition, XdndLeave, XdndDrop) with XdndStatus and XdndFinished. Its hooks see
// the dragged file list (the URI list's text, fetched through XdndSelection at the first position,
// before the first hook call) and points in root-window pixels, and say whether the drop would be taken
// (the copy action is the only one offered back). A source that offers no "text/uri-list" is
// answered "not here" and never reaches the hooks.
//
//   XdndTarget target(dpy, window, {.enter = ..., .over = ..., .leave = ..., .drop = ...});
//   ...  if (target.handle(ev)) continue;   // in the window's event loop
//
// Sources look for drop targets among top-level windows only. A window inside another program's
// top-level window is reached through that window's XdndProxy: given `toplevel`, the target marks it
// aware with a proxy to `w` and answers in its name (the sources address their messages to it).
// When the top-level window takes drops itself, its program hands on the messages for points over `w`
// instead (`Reach::forwarded`, see `XdndRelay`): the target then leaves that window's properties alone.
//
// `XdndRelay` is that program's side: the toolkit reads the messages of a drag over its top-level
// window; for each position the program asks the relay, which sends the drag on (XdndEnter, then the
// positions, the leave or the drop) to a child window marked XdndAware under the point (the picture,
// made by another connection), whose target answers the source. Elsewhere the drag stays the
// toolkit's. A drag crossing between the two is left on one side and entered on the other, as if it
// had moved between two windows.
//
// A drag source (`xdnd_drag`) runs the drag loop itself: it grabs the pointer on the root window,
// owns XdndSelection through `source` (a window of ours), follows the pointer to the XDND-aware
// window under it, and drops there when the left button comes up; the target then converts
// XdndSelection to "text/uri-list", which `uri_list` gives (asked once, when first needed). Events
// for other windows that arrive meanwhile go to `other`. The loop ends with the target's
// XdndFinished, a refused drop, Escape, `cancelled()` (asked on every event and at least every 50 ms),
// or a target that stays silent past the bounds below. While it runs, the dragged file's icon follows
// the pointer in a window of its own that takes no input, and the grab's cursor says whether the window
// under the pointer would take the drop.
#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quil::xdnd {

inline constexpr int kVersion = 5;
inline constexpr const char* kUriList = "text/uri-list";
// A file list larger than this is not offered (it would need INCR, which drag targets rarely speak).
inline constexpr size_t kMaxUriList = 256 * 1024;

// Marks `w` as a drop target of our version (the XdndAware property).
void make_aware(Display* dpy, Window w);

struct TargetHooks {
  // The drag entered with this URI list at root point (x, y): whether a drop there would be taken.
  std::function<bool(const std::string& uris, int x, int y)> enter;
  std::function<bool(int x, int y)> over;
  std::function<void()> leave;
  // The drop at (x, y): whether it was taken.
  std::function<bool(int x, int y)> drop;
};

struct XdndAtoms;

// How the sources reach a target inside `toplevel` (see above).
enum class Reach { proxy, forwarded };

class XdndTarget {
 public:
  XdndTarget(Display* dpy, Window w, TargetHooks hooks, Window toplevel = None, Reach reach = Reach::proxy);
  // Takes back what it set on `toplevel`, whose drops then are its own program's again.
  ~XdndTarget();
  XdndTarget(const XdndTarget&) = delete;
  XdndTarget& operator=(const XdndTarget&) = delete;
  // True when `ev` belonged to the protocol (and was handled).
  bool handle(const XEvent& ev);
  Window window() const { return window_; }

 private:
  void reset();
  void send_status(bool accept);
  void send_finished(bool taken);
  void got_data(std::string uris);
  void position(int x, int y);
  void do_drop();

  Display* dpy_;
  std::unique_ptr<const XdndAtoms> atoms_;  // interned once: the event loop hands over every event
  Window window_;
  Window named_;  // the window the sources know: `toplevel`, or `window_` itself
  bool proxied_;  // the target set named_'s XdndAware and XdndProxy
  TargetHooks hooks_;
  Window source_ = None;
  bool has_uris_ = false, requested_ = false, entered_ = false;
  bool position_waits_ = false, drop_waits_ = false;
  std::optional<std::string> uris_;
  int x_ = 0, y_ = 0;
};

class XdndRelay {
 public:
  XdndRelay(Display* dpy, Window toplevel);
  ~XdndRelay();
  XdndRelay(const XdndRelay&) = delete;
  XdndRelay& operator=(const XdndRelay&) = delete;

  struct Position {
    bool child = false;          // a child has the drag: the toolkit does nothing with this position
    bool toolkit_leaves = false;  // the toolkit had it until now: it must take it as left
  };
  // The source `source` (offering `types`) moved the drag to root point (x, y) at `time`. X errors
  // about windows that went away meanwhile are the caller's to ignore.
  Position position(Window source, const std::vector<Atom>& types, int x, int y, Time time);
  // The drag left the window, or was dropped: true when a child had it (it heard the same).
  bool leave();
  bool drop(Time time);

 private:
  Window drop_child_at(int x, int y);
  void send(Window child, Atom type, long l1, long l2, long l3, long l4);
  void leave_child();

  Display* dpy_;
  std::unique_ptr<const XdndAtoms> atoms_;
  Window toplevel_;
  Window source_ = None;  // of the drag under way
  Window child_ = None;   // the child that has it now
  bool toolkit_ = false;  // the toolkit has it now
};

enum class DragEnd { dropped, not_taken, cancelled, failed };

struct DragResult {
  DragEnd end = DragEnd::failed;
  bool copied = false;  // the target finished with the copy action
};

struct DragOptions {
  Time time = CurrentTime;                             // of the button press that started the drag
  std::function<std::optional<std::string>()> uri_list;  // the files, asked once
  std::function<bool()> cancelled;
  std::function<void(const XEvent&)> other;            // events the loop does not own
  std::function<void()> grabbed;                       // the pointer is ours (the source may hide now)
  // The drag image: the icon of this file name's type follows the pointer until the button comes up
  // (a generic file's icon for an empty name). The cursor shows what the target under the pointer
  // would do with a drop: copy, move or nothing.
  std::string image_name;
  bool image = true;
  int status_timeout_ms = 5'000;                       // from the release to the answer to the last position
  int finish_timeout_ms = 30'000;                      // from the drop to the target's XdndFinished
};

// The drag loop; the left button is down when it starts.
DragResult xdnd_drag(Display* dpy, Window source, const DragOptions& options);

}  // namespace quil::xdnd
