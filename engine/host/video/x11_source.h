#pragma once
// The X server as a capture source: the picture through shared memory (XShmGetImage: 0.4 ms for a
// 1080p screen where a plain XGetImage takes 130), what changed from the DAMAGE extension's raw
// rectangles (a grab with no damage answers "nothing new" without touching the picture), monitors
// from RandR's monitor list, the pointer's shape from XFixes, and the desktop background.
//
// Windows of ours marked as excluded from capture (capture_exclusion.h) never reach a picture: their
// rectangles are filled in every image this source hands out. Which windows are mapped and marked is
// followed from the root's structure events and the toplevels' property events, so a frame with
// nothing new costs no extra request; the list is read again only after such an event, also right
// after the picture was taken (a window mapped just before it is then filled too).
//
// One object per thread: it owns its own connection to the server.
#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"

struct _XDisplay;

namespace quil::hostvideo {

class X11CaptureSource final : public CaptureSource {
public:
  // `display_name`: the X display (":5"); empty means $DISPLAY.
  explicit X11CaptureSource(std::string display_name = {});
  ~X11CaptureSource() override;
  X11CaptureSource(const X11CaptureSource&) = delete;
  X11CaptureSource& operator=(const X11CaptureSource&) = delete;

  std::vector<CapturedMonitor> monitors() override;
  CaptureRect virtual_screen() override;
  int open(const CaptureRect& rect, int* rotation) override;
  int grab(int wait_ms, SourceImage* image, ChangedRects* changed) override;
  void close() override;
  const char* method() const override { return "X shared memory"; }

  // The pointer's shape as straight-alpha BGRA (`argb` premultiplied from the server, converted) with
  // its serial; false when it cannot be read. A serial that did not change means the same shape.
  struct Cursor {
    uint64_t serial = 0;
    int width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::vector<uint32_t> argb;  // premultiplied, as the server gives it
  };
  bool read_cursor(Cursor* out);
  // Whether the server said the pointer's shape changed since the last call.
  bool take_cursor_changed();
  // The pointer step's X part: when the shape changed (or on the first call), reads it into `shape`
  // as the viewer takes it and sets `showing` (a fully transparent pointer is hidden; a shape outside
  // 1..128 pixels leaves `shape` empty: nothing is sent). Returns true when it changed.
  bool pointer_shape_step(std::vector<uint8_t>* shape, bool* showing);

  // The desktop without windows, `width` pixels wide (height keeps the screen's proportions, even):
  // the root's background picture (_XROOTPMAP_ID) scaled, or the background's solid colour. Empty on
  // failure.
  std::vector<uint8_t> paint_desktop(int width, int* height) override;

  // The rectangles (desktop coordinates) of the mapped excluded windows as last read.
  const std::vector<CaptureRect>& excluded() const { return excluded_; }

  // The connection's file descriptor, or -1 (tests wait on it).
  bool connected() const { return dpy_ != nullptr; }

private:
  bool connect();
  void drain_events(ChangedRects* changed, bool* screen_changed);
  bool shm_image(int w, int h, struct ShmImage* out);
  // Reads the mapped, marked toplevels again when an event said they may have changed; false when the
  // window tree cannot be read (the grab then fails rather than hand out an unchecked picture).
  bool refresh_excluded(ChangedRects* changed);
  // The part of a toplevel `width` x `height` that its bounding shape shows, in its own coordinates
  // (the whole window when it has no shape); watches the shape for changes.
  std::vector<CaptureRect> shown_part(unsigned long window, int width, int height);
  // Fills the excluded rectangles (desktop coordinates) inside the image.
  void fill_excluded(const std::vector<CaptureRect>& fill, SourceImage* image) const;

  std::string name_;
  ::_XDisplay* dpy_ = nullptr;
  unsigned long root_ = 0;
  int damage_event_ = 0, damage_error_ = 0;
  int xfixes_event_ = 0, xfixes_error_ = 0;
  int randr_event_ = 0, randr_error_ = 0;
  unsigned long damage_ = 0;
  struct ShmImage* img_ = nullptr;
  struct ShmImage* part_ = nullptr;  // the same size, for grabs of the changed part only
  CaptureRect rect_;
  bool first_ = true;
  bool cursor_changed_ = true;
  bool screen_changed_ = false;
  // Damage read while looking for pointer changes between grabs: the next grab reports it.
  ChangedRects pending_;
  unsigned long excluded_atom_ = 0;
  bool excluded_dirty_ = true;
  int shape_event_ = -1;  // the shape extension's first event, -1 without it
  struct ExcludedWindow {
    unsigned long id = 0;           // a root child that is, or holds, a marked window
    std::vector<CaptureRect> shape;  // what it shows, in its own coordinates
  };
  std::vector<ExcludedWindow> excluded_ids_;
  std::vector<CaptureRect> excluded_;        // what they show, desktop coordinates
  std::vector<CaptureRect> excluded_seen_;   // where they were moved to since the last picture

public:
  // The connection broke (server gone): reconnect on the next open.
  bool lost() const override;
};

// Premultiplied ARGB (as XFixes gives it, one value per pixel) to the shape record the viewer takes:
// 8-byte header (u16 width, height, hot-spot x, y, little-endian) and straight-alpha B, G, R, A pixels.
// Empty when the size is outside 1..128; the 8 zero bytes of a hidden pointer when every pixel is fully
// transparent.
std::vector<uint8_t> cursor_shape_from_argb(int width, int height, int hot_x, int hot_y, const uint32_t* argb);

}  // namespace quil::hostvideo
