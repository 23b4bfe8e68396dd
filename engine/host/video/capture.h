#pragma once
// Screen capture for the host's video: which monitor, one picture at a time into a CPU frame buffer,
// and the rectangles that changed since the last picture.
//
// The picture comes from a `CaptureSource` (the X server through shared memory and damage reports in
// x11_source.h; a scripted fake in fake_source.h). A source hands out its raw image and what changed;
// this file turns that into the host's picture: even sizes, rotation undone, at most 32 changed
// rectangles in picture coordinates (beyond that, or with a rotation, everything changed).
//
//   CaptureState cap;
//   X11CaptureSource src(":5");
//   OpenReport rep;
//   if (cap_screen_open(cap, src, /*display=*/0, &rep) == 0) {
//     if (cap_screen_grab(cap, src, 33) == 1) use(cap.frame.data(), cap.width, cap.height, cap.changed);
//   }
//
// Used by one thread (the capture thread); nothing here locks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quil::hostvideo {

struct CaptureRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const CaptureRect&) const = default;
};

// One monitor of the desktop. `output` is the source's own number for it, -1 for the whole screen
// made up when the source lists none.
struct CapturedMonitor {
  int output = -1;
  CaptureRect rect;
};

constexpr int kMaxMonitors = 8;
constexpr int kMaxChangedRects = 32;

// The changed rectangles of the last picture(s), picture coordinates.
struct ChangedRects {
  std::vector<CaptureRect> rects;
  bool everything = false;
  void clear() {
    rects.clear();
    everything = false;
  }
};

// Appends a rectangle: nothing while everything changed or for an empty one; with a rotation, or
// once 32 are listed, everything changed.
void cap_dirty_add(ChangedRects& list, int rotation, int left, int top, int right, int bottom);

// The order monitors are numbered in: the one at (0, 0) first, then by left edge, then by top edge.
bool cap_monitor_order(const CapturedMonitor& a, const CapturedMonitor& b);

// What a source hands out for one grab: its raw image (before undoing a rotation) and the changes in
// the raw image's coordinates.
struct SourceImage {
  const uint8_t* pixels = nullptr;  // BGRA (the fourth byte may be anything)
  int width = 0, height = 0;
  size_t pitch = 0;
  // A source may hand out only the part around the changes: `pixels` then starts at (x, y) of the
  // raw image, and only the changed rectangles inside it may be read.
  int x = 0, y = 0;
};

class CaptureSource {
public:
  virtual ~CaptureSource() = default;
  // Monitors attached to the desktop, in the order the system lists them; empty when it lists none
  // or cannot be asked.
  virtual std::vector<CapturedMonitor> monitors() = 0;
  // The whole desktop (every monitor); an empty rectangle when the source cannot be reached.
  virtual CaptureRect virtual_screen() = 0;
  // Starts capturing `rect` (desktop coordinates, even sizes). `rotation` receives the quarter turns
  // the raw image must be turned by (0 for an image delivered upright). 0 or -1.
  virtual int open(const CaptureRect& rect, int* rotation) = 0;
  // Waits at most `wait_ms` for a change. 1: a new image in `image`, with its changed rectangles in
  // `changed` (raw coordinates; `changed.everything` when the source cannot tell); 0: nothing new;
  // -1: the capture failed and must be opened again.
  virtual int grab(int wait_ms, SourceImage* image, ChangedRects* changed) = 0;
  virtual void close() = 0;
  // The window system went away (its server ended); a later open may reach a new one.
  virtual bool lost() const { return false; }
  // The name for the log line ("X shared memory").
  virtual const char* method() const = 0;
  // The desktop without windows, `width` (1..480) pixels wide, its height (even, the screen's
  // proportions) in `*height`; empty when the source cannot paint it.
  virtual std::vector<uint8_t> paint_desktop(int width, int* height) {
    (void)width, (void)height;
    return {};
  }
};

// The capture as the capture thread keeps it.
struct CaptureState {
  bool open = false;
  std::vector<CapturedMonitor> monitors;
  int display = 0;              // -1 all, else the index in `monitors`
  CaptureRect rect;             // desktop coordinates of the captured area
  int width = 0, height = 0;    // the picture (even)
  int raw_width = 0, raw_height = 0;  // the source's image
  int rotation = 0;             // quarter turns
  std::vector<uint8_t> frame;   // width x height x 4, rows packed
  bool has_picture = false;
  ChangedRects changed;         // accumulated until the video frame that covers them is sent
  double changed_area = 0;      // of the last picture, pixels
};

struct OpenReport {
  int display = 0;        // the display actually shown (-1 all)
  int monitor_count = 0;
  std::string log_line;   // "screen %dx%d (%s of %d) via %s, turned %d degrees"
};

// Builds the monitor list (at most 8, sorted), chooses `display` (below the count, else 0; -1 stays
// -1), opens the source on it and replaces the frame buffer by a zeroed one with everything changed.
// 0, or -1 when the source cannot open the rectangle.
int cap_screen_open(CaptureState& cap, CaptureSource& src, int display, OpenReport* report);

// One grab with a wait of `wait_ms`: 1 a new picture in cap.frame (changed rectangles added), 0
// nothing new, -1 failure (close and open again).
int cap_screen_grab(CaptureState& cap, CaptureSource& src, int wait_ms);

void cap_screen_close(CaptureState& cap, CaptureSource& src);

// Copies a raw image turned by `rotation` quarter turns into an upright picture (in 64 x 64 blocks):
// 1: picture raw_h x raw_w, out(x, y) = in(y, H-1-x); 2: out(x, y) = in(W-1-x, H-1-y);
// 3: picture raw_h x raw_w, out(x, y) = in(W-1-y, x). Only whole even-sized pictures are written.
void cap_rotate_copy(const SourceImage& in, int rotation, uint8_t* out, int out_w, int out_h);

}  // namespace quil::hostvideo
