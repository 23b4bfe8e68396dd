// Capture from a private X server: known patterns, their changed rectangles, two monitors, the
// pointer's shape and the desktop background.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <unistd.h>

#include <cstring>

#include "capture.h"
#include "quil/platform/capture_exclusion.h"
#include "x11_source.h"
#include "xvfb.h"

using namespace quil::hostvideo;

namespace {

// A second client that draws on the root, as other programs would.
struct Painter {
  Display* dpy;
  Window root;
  GC gc;
  explicit Painter(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {
    root = DefaultRootWindow(dpy);
    gc = XCreateGC(dpy, root, 0, nullptr);
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
  }
  ~Painter() {
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, root, gc, x, y, unsigned(w), unsigned(h));
    XSync(dpy, False);
  }
};

uint32_t pixel(const CaptureState& cap, int x, int y) {
  uint32_t p;
  std::memcpy(&p, &cap.frame[(size_t(y) * cap.width + x) * 4], 4);
  return p & 0xffffffu;  // X leaves the fourth byte undefined
}

// Grabs until something new comes (damage reports travel asynchronously), at most ~2 s.
int grab_new(CaptureState& cap, X11CaptureSource& src) {
  for (int i = 0; i < 40; ++i) {
    const int r = cap_screen_grab(cap, src, 50);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

TEST(X11Capture, PatternsAndTheirChangedRectangles) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "640x480x24");
  Painter paint(x.display());
  paint.fill(0, 0, 640, 480, 0x000000);
  paint.fill(10, 20, 100, 50, 0xff0000);
  X11CaptureSource src(x.display());
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0) << "shared memory capture must open";
  EXPECT_EQ(cap.width, 640);
  EXPECT_EQ(cap.height, 480);
  ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
  EXPECT_TRUE(cap.changed.everything);
  EXPECT_EQ(pixel(cap, 10, 20), 0xff0000u);
  EXPECT_EQ(pixel(cap, 109, 69), 0xff0000u);
  EXPECT_EQ(pixel(cap, 110, 70), 0u);
  cap.changed.clear();
  EXPECT_EQ(cap_screen_grab(cap, src, 30), 0) << "no damage, nothing new";

  paint.fill(300, 200, 40, 30, 0x00ff00);
  ASSERT_EQ(grab_new(cap, src), 1);
  ASSERT_FALSE(cap.changed.everything);
  ASSERT_EQ(cap.changed.rects.size(), 1u);
  EXPECT_EQ(cap.changed.rects[0], (CaptureRect{300, 200, 340, 230}));
  EXPECT_DOUBLE_EQ(cap.changed_area, 40 * 30);
  EXPECT_EQ(pixel(cap, 300, 200), 0x00ff00u);
  EXPECT_EQ(pixel(cap, 339, 229), 0x00ff00u);
  EXPECT_EQ(pixel(cap, 10, 20), 0xff0000u);
  EXPECT_EQ(cap_screen_grab(cap, src, 30), 0);

  // The pointer step between two grabs reads the server's events too: the damage it sees on the
  // way is still the next grab's.
  cap.changed.clear();
  paint.fill(400, 300, 20, 10, 0x0000ff);
  std::vector<uint8_t> shape;
  bool showing = false;
  for (int i = 0; i < 20; ++i) {
    src.pointer_shape_step(&shape, &showing);
    usleep(10'000);
  }
  ASSERT_EQ(grab_new(cap, src), 1);
  ASSERT_EQ(cap.changed.rects.size(), 1u);
  EXPECT_EQ(cap.changed.rects[0], (CaptureRect{400, 300, 420, 310}));
  EXPECT_EQ(pixel(cap, 405, 305), 0x0000ffu);
}

TEST(X11Capture, TwoMonitorsAndAll) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "1280x480x24");
  ASSERT_EQ(x.run("xrandr --setmonitor right 640/170x480/127+640+0 none"), 0);
  // The left one takes the screen's output, which replaces the monitor the server made for it.
  ASSERT_EQ(x.run("xrandr --setmonitor left 640/170x480/127+0+0 screen"), 0);
  Painter paint(x.display());
  paint.fill(0, 0, 640, 480, 0x0000ff);
  paint.fill(640, 0, 640, 480, 0xffff00);
  X11CaptureSource src(x.display());
  const struct { int display; int want_w; uint32_t left_colour; int want_display; } cases[] = {
      {0, 640, 0x0000ff, 0}, {1, 640, 0xffff00, 1}, {-1, 1280, 0x0000ff, -1}, {5, 640, 0x0000ff, 0}};
  for (const auto& c : cases) {
    CaptureState cap;
    OpenReport rep;
    ASSERT_EQ(cap_screen_open(cap, src, c.display, &rep), 0);
    EXPECT_EQ(rep.monitor_count, 2) << "the two monitors set on the one screen";
    EXPECT_EQ(rep.display, c.want_display);
    EXPECT_EQ(cap.width, c.want_w);
    ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
    EXPECT_EQ(pixel(cap, 5, 5), c.left_colour) << "display " << c.display;
  }
  // A change on the right monitor shows in its own coordinates; one on the left is not its news.
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 1, &rep), 0);
  ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
  cap.changed.clear();
  paint.fill(10, 10, 20, 20, 0xffffff);
  EXPECT_EQ(cap_screen_grab(cap, src, 100), 0);
  paint.fill(650, 10, 20, 20, 0xffffff);
  ASSERT_EQ(grab_new(cap, src), 1);
  ASSERT_EQ(cap.changed.rects.size(), 1u);
  EXPECT_EQ(cap.changed.rects[0], (CaptureRect{10, 10, 30, 30}));
}

TEST(X11Capture, DesktopBackgroundPictureOrSolidColour) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "960x540x24");
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  XSetWindowBackground(dpy, root, 0x336699);
  XClearWindow(dpy, root);
  XSync(dpy, False);
  X11CaptureSource src(x.display());
  int h = 0;
  auto solid = src.paint_desktop(480, &h);
  ASSERT_EQ(h, 270);
  ASSERT_EQ(solid.size(), 480u * 270 * 4);
  EXPECT_EQ(solid[0], 0x99);
  EXPECT_EQ(solid[1], 0x66);
  EXPECT_EQ(solid[2], 0x33);

  // A background picture as desktop setters leave it: left half red, right half green.
  const Pixmap pm = XCreatePixmap(dpy, root, 960, 540, unsigned(DefaultDepth(dpy, 0)));
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XSetForeground(dpy, gc, 0xff0000);
  XFillRectangle(dpy, pm, gc, 0, 0, 480, 540);
  XSetForeground(dpy, gc, 0x00ff00);
  XFillRectangle(dpy, pm, gc, 480, 0, 480, 540);
  const Atom prop = XInternAtom(dpy, "_XROOTPMAP_ID", False);
  XChangeProperty(dpy, root, prop, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pm), 1);
  XSync(dpy, False);
  auto pic = src.paint_desktop(240, &h);
  ASSERT_EQ(h, 134);
  auto at = [&](int px, int py) { return &pic[(size_t(py) * 240 + px) * 4]; };
  EXPECT_EQ(at(10, 60)[2], 255);
  EXPECT_EQ(at(10, 60)[1], 0);
  EXPECT_EQ(at(230, 60)[1], 255);
  EXPECT_EQ(at(230, 60)[2], 0);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

TEST(X11Capture, PointerShapeReads) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x240x24");
  X11CaptureSource src(x.display());
  X11CaptureSource::Cursor c;
  ASSERT_TRUE(src.read_cursor(&c));
  EXPECT_GT(c.width, 0);
  EXPECT_EQ(c.argb.size(), size_t(c.width) * c.height);
  EXPECT_TRUE(src.take_cursor_changed());   // the first question always says "changed"
  EXPECT_FALSE(src.take_cursor_changed());

  // A window with an invisible pointer under the pointer: the shape changes to hidden.
  X11CaptureSource fresh(x.display());
  std::vector<uint8_t> shape;
  bool showing = false;
  ASSERT_TRUE(fresh.pointer_shape_step(&shape, &showing));
  EXPECT_TRUE(showing);
  ASSERT_GE(shape.size(), 8u + 4);
  EXPECT_EQ(shape.size(), 8u + size_t(shape[0] | shape[1] << 8) * size_t(shape[2] | shape[3] << 8) * 4);
  EXPECT_FALSE(fresh.pointer_shape_step(&shape, &showing)) << "nothing new";
  Display* dpy = XOpenDisplay(x.display().c_str());
  const Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window w = XCreateWindow(dpy, root, 0, 0, 320, 240, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &a);
  const Pixmap empty = XCreatePixmap(dpy, w, 1, 1, 1);
  XColor black{};
  const ::Cursor invisible = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
  XDefineCursor(dpy, w, invisible);
  XMapRaised(dpy, w);
  XWarpPointer(dpy, 0, root, 0, 0, 0, 0, 100, 100);
  XSync(dpy, False);
  bool changed = false;
  for (int i = 0; i < 50 && !changed; ++i) {
    changed = fresh.pointer_shape_step(&shape, &showing);
    if (!changed) usleep(20'000);  // the server's notice travels on another connection
  }
  ASSERT_TRUE(changed);
  EXPECT_FALSE(showing);
  EXPECT_EQ(shape, std::vector<uint8_t>(8, 0));
  XCloseDisplay(dpy);
}

// A window of another client marked as ours to keep out of pictures: wherever it is mapped, the
// picture holds the fill; an unmarked window beside it is captured as drawn; unmarking shows it.
TEST(X11Capture, MarkedWindowsNeverReachThePicture) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "640x480x24");
  Painter paint(x.display());
  Display* dpy = paint.dpy;
  // The background, not a drawing: a window moved away uncovers it again.
  XSetWindowBackground(dpy, paint.root, 0x00c000);
  XClearWindow(dpy, paint.root);
  auto window = [&](int px, int py, unsigned long colour) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    a.override_redirect = True;
    return XCreateWindow(dpy, paint.root, px, py, 80, 60, 0, CopyFromParent, InputOutput, nullptr,
                         CWBackPixel | CWOverrideRedirect, &a);
  };
  const Window hidden = window(100, 100, 0xff00ff), shown = window(300, 100, 0x0000ff);
  const Atom mark = XInternAtom(dpy, quil::capture::kExcludedProperty, False);
  const long one = 1;
  XChangeProperty(dpy, hidden, mark, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
  X11CaptureSource src(x.display());
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0);
  ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
  XMapRaised(dpy, hidden);
  XMapRaised(dpy, shown);
  XSync(dpy, False);
  auto settle = [&] {
    while (cap_screen_grab(cap, src, 150) == 1) {
    }
  };
  settle();
  EXPECT_EQ(pixel(cap, 100, 100), quil::capture::kExcludedFill);
  EXPECT_EQ(pixel(cap, 179, 159), quil::capture::kExcludedFill);
  EXPECT_EQ(pixel(cap, 180, 100), 0x00c000u);
  EXPECT_EQ(pixel(cap, 300, 100), 0x0000ffu);
  ASSERT_EQ(src.excluded().size(), 1u);
  for (int y = 0; y < cap.height; ++y)
    for (int xx = 0; xx < cap.width; ++xx) ASSERT_NE(pixel(cap, xx, y), 0xff00ffu) << xx << "," << y;

  // Moved: the new place is filled and the old one shows the background again.
  XMoveWindow(dpy, hidden, 400, 300);
  XSync(dpy, False);
  settle();
  EXPECT_EQ(pixel(cap, 420, 320), quil::capture::kExcludedFill);
  EXPECT_EQ(pixel(cap, 120, 120), 0x00c000u);

  // Shaped to a part of it (as a see-through window without a compositor is): only that part is
  // filled, the desktop around it shows; moved, the part moves with it.
  XRectangle part{10, 20, 30, 15};
  XShapeCombineRectangles(dpy, hidden, ShapeBounding, 0, 0, &part, 1, ShapeSet, Unsorted);
  XSync(dpy, False);
  settle();
  EXPECT_EQ(pixel(cap, 410, 320), quil::capture::kExcludedFill);
  EXPECT_EQ(pixel(cap, 439, 334), quil::capture::kExcludedFill);
  EXPECT_EQ(pixel(cap, 401, 301), 0x00c000u);
  EXPECT_EQ(pixel(cap, 440, 320), 0x00c000u);
  EXPECT_EQ(pixel(cap, 410, 335), 0x00c000u);
  XMoveWindow(dpy, hidden, 200, 300);
  XSync(dpy, False);
  settle();
  EXPECT_EQ(pixel(cap, 210, 320), quil::capture::kExcludedFill);
  EXPECT_EQ(pixel(cap, 410, 320), 0x00c000u);
  EXPECT_EQ(pixel(cap, 205, 305), 0x00c000u);
  XShapeCombineMask(dpy, hidden, ShapeBounding, 0, 0, 0, ShapeSet);
  XMoveWindow(dpy, hidden, 400, 300);
  XSync(dpy, False);
  settle();
  EXPECT_EQ(pixel(cap, 401, 301), quil::capture::kExcludedFill) << "the shape removed: the whole window again";

  // Without the mark the window is an ordinary one.
  XDeleteProperty(dpy, hidden, mark);
  XClearArea(dpy, hidden, 0, 0, 0, 0, True);
  XSync(dpy, False);
  settle();
  EXPECT_EQ(pixel(cap, 420, 320), 0xff00ffu);
  EXPECT_TRUE(src.excluded().empty());
}

TEST(X11Capture, ALostServerFailsTheGrabAndNotTheProcess) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x240x24");
  X11CaptureSource src(x.display());
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0);
  ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
  x.stop();
  int got = 0;
  for (int i = 0; i < 20 && got != -1; ++i) got = cap_screen_grab(cap, src, 50);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(cap_screen_grab(cap, src, 0), -1) << "stays failed until opened again";
  // (Opening again is not tried here: tests running beside this one may already have a new server
  // on the same display number.)
}
