// The session pill on a real shell under an Xvfb of this test's own, with the engine's X capture
// taking pictures of the screen meanwhile: the pill is on the screen and never in a picture; a refused
// exclusion keeps it unmapped with its log line; its three open positions and the way back; the input
// region as the X server holds it; a pill whose page process ended comes back with its latest payload.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

#include "capture.h"
#include "quil/desktop/session_pill/pill.h"
#include "quil/desktop/session_pill/pill_commands.h"
#include "quil/platform/capture_exclusion.h"
#include "quil/platform/picture_codec.h"
#include "x11_source.h"
#include "private_screen.h"
#include "web_processes.h"

using namespace quil::desktop;
namespace shell = quil::shell;
namespace json = quil::json;
namespace hv = quil::hostvideo;

namespace {

constexpr uint32_t kPillColour = quil::testing::kPageColour, kBackground = quil::testing::kRootColour;
using quil::testing::pump_until;
using quil::testing::window_geometry;

uint32_t screen_pixel(Display* dpy, int x, int y) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xffffffff;
  const uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
  XDestroyImage(img);
  return p;
}

json::Value payload(std::string_view id) {
  json::Value v = json::Object{};
  v.set("name", "Ada");
  v.set("assistanceId", std::string(id));
  return v;
}

struct Log {
  std::vector<std::pair<std::string, std::string>> lines;
  PrivateWindowEnv env(std::weak_ptr<shell::Shell> sh) {
    return PrivateWindowEnv{std::move(sh), [this](std::string_view tag, std::string_view text) {
                              lines.emplace_back(std::string(tag), std::string(text));
                            },
                            {}};
  }
};

bool frame_has(const hv::CaptureState& cap, uint32_t colour) {
  for (size_t i = 0; i + 4 <= cap.frame.size(); i += 4) {
    uint32_t p;
    std::memcpy(&p, &cap.frame[i], 4);
    if ((p & 0xffffff) == colour) return true;
  }
  return false;
}

uint32_t frame_pixel(const hv::CaptureState& cap, int x, int y) {
  uint32_t p;
  std::memcpy(&p, &cap.frame[(size_t(y) * cap.width + x) * 4], 4);
  return p & 0xffffff;
}

// A picture for the person reading the test's results: <build>/screens/<name>.png.
void save_png(const std::string& name, const uint8_t* bgra, int w, int h, size_t pitch) {
  std::vector<uint8_t> packed(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    std::memcpy(&packed[size_t(y) * w * 4], bgra + size_t(y) * pitch, size_t(w) * 4);
    for (int x = 0; x < w; ++x) packed[(size_t(y) * w + x) * 4 + 3] = 0xff;
  }
  std::vector<uint8_t> png;
  if (!quil::picture::encode(packed.data(), w, h, 0, &png)) return;
  std::filesystem::create_directories(QUIL_SCREENS_DIR);
  std::ofstream(std::filesystem::path(QUIL_SCREENS_DIR) / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

void save_screen(Display* dpy, const std::string& name) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
  if (!img) return;
  save_png(name, reinterpret_cast<const uint8_t*>(img->data), 1920, 1080, size_t(img->bytes_per_line));
  XDestroyImage(img);
}

}  // namespace

// Runs first: the later tests find the pill window this one made.
TEST(PrivateWindows, PillIsOnTheScreenAndNeverInACapture) {
  NEED_PRIVATE_SCREEN();
  Log log;
  SessionPill pill(log.env(S.sh), [](const auto&, bool) { return true; }, [] { return std::string("Quilmar"); });
  hv::X11CaptureSource src(S.x.display());
  hv::CaptureState cap;
  hv::OpenReport rep;
  ASSERT_EQ(hv::cap_screen_open(cap, src, 0, &rep), 0);
  ASSERT_EQ(hv::cap_screen_grab(cap, src, 0), 1);

  ASSERT_TRUE(pill.show(sh, {payload("a-1"), false}, false));
  const uint64_t xid = sh.window_xid("pill");
  ASSERT_NE(xid, 0u);
  // The page says where it draws, as the pill's own page does (this one paints everywhere): on a
  // screen without a compositor a see-through window shows nothing before that.
  ASSERT_TRUE(window_apply_input_region(sh, "pill", {{{0, 0, 76, 80, 0}}}));
  // Every picture taken while the pill maps, loads and paints: never a pixel of it.
  int frames = 0;
  const bool painted = pump_until([&] {
    const int r = hv::cap_screen_grab(cap, src, 0);
    EXPECT_NE(r, -1);
    if (r == 1) {
      ++frames;
      EXPECT_FALSE(frame_has(cap, kPillColour)) << "frame " << frames;
    }
    return screen_pixel(S.dpy, 960, 80) == kPillColour;
  });
  ASSERT_TRUE(painted) << "the pill's page never painted";
  const auto g = window_geometry(S.dpy, xid);
  EXPECT_TRUE(g.mapped);
  EXPECT_EQ(g.x, 922) << "top centre: (1920 - 76) / 2";
  EXPECT_EQ(g.y, 40);
  EXPECT_EQ(g.width, 76);
  EXPECT_EQ(g.height, 80);
  while (hv::cap_screen_grab(cap, src, 100) == 1) {
  }
  EXPECT_FALSE(frame_has(cap, kPillColour));
  EXPECT_EQ(frame_pixel(cap, 960, 80), quil::capture::kExcludedFill);
  EXPECT_EQ(frame_pixel(cap, 900, 80), kBackground);
  EXPECT_TRUE(log.lines.empty());
  save_screen(S.dpy, "pill-on-the-screen");
  save_png("pill-in-the-capture", cap.frame.data(), cap.width, cap.height, size_t(cap.width) * 4);
}

TEST(PrivateWindows, RefusedExclusionKeepsThePillUnmapped) {
  NEED_PRIVATE_SCREEN();
  (void)sh.window_hide("pill");
  pump_until([&] { return !window_geometry(S.dpy, sh.window_xid("pill")).mapped; }, 2000);
  Log log;
  PrivateWindowEnv env = log.env(S.sh);
  const std::string refusal = std::string(quil::capture::kExclusionRefused) + "BadAccess (attempt to access private resource denied)";
  env.exclude = [refusal](shell::Shell&, std::string_view) { return tl::expected<void, std::string>(tl::unexpected(refusal)); };
  SessionPill pill(env, [](const auto&, bool) { return true; }, [] { return std::string(); });
  auto shown = pill.show(sh, {payload("a-2"), false}, false);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), refusal);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "web");
  EXPECT_EQ(log.lines[0].second, refusal);
  pump_until([] { return false; }, 300);
  EXPECT_FALSE(window_geometry(S.dpy, sh.window_xid("pill")).mapped);
  EXPECT_FALSE(*sh.window_is_visible("pill"));
}

TEST(PrivateWindows, StaleSessionsNeitherShowNorHide) {
  NEED_PRIVATE_SCREEN();
  Log log;
  bool live = false;
  SessionPill pill(log.env(S.sh), [&](const auto&, bool ended) { return ended ? !live : live; }, [] { return std::string(); });
  auto stale = pill.show(sh, {payload("gone"), false}, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "session-indicator-stale");
  EXPECT_FALSE(*sh.window_is_visible("pill"));
  live = true;
  ASSERT_TRUE(pill.show(sh, {payload("a-3"), false}, false));
  // Hiding a session that is still live does nothing.
  pill.hide(sh, std::string("a-3"));
  EXPECT_TRUE(*sh.window_is_visible("pill"));
  // Shown already: an update only sends the data, and the page receives it.
  json::Value update = payload("a-3");
  update.set("name", "Grace");
  ASSERT_TRUE(pill.show(sh, {update, false}, false));
  EXPECT_TRUE(pump_until([&] {
    for (const auto& [window, v] : S.seen_copy())
      if (window == "pill" && v.find("event")->as_string() == "pill://data" && *v.find("payload") == update) return true;
    return false;
  }));
  // The page's process ends (as a crash ends it): the page the shell loads again starts from the
  // update, not from the payload the window was made with.
  const size_t before = S.seen_copy().size();
  const std::vector<pid_t> pages = quil::testing::page_processes(::getpid());
  ASSERT_FALSE(pages.empty());
  for (pid_t p : pages) ::kill(p, SIGKILL);
  EXPECT_TRUE(pump_until([&] {
    const auto seen = S.seen_copy();
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].first == "pill" && seen[i].second.find("event")->as_string() == "load" &&
          *seen[i].second.find("pill") == update)
        return true;
    return false;
  }));
  // The command's payload is JSON text: anything else fails with the reader's text, nothing changes.
  auto bad = pill_show_text(pill, sh, "{\"assistanceId\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), json::parse("{\"assistanceId\": ").error().message());
  EXPECT_TRUE(*sh.window_is_visible("pill"));
  live = false;
  pill.hide(sh, std::string("a-3"));
  EXPECT_FALSE(*sh.window_is_visible("pill"));
}

TEST(PrivateWindows, PillOpensAtItsThreePlacesAndCollapsesBack) {
  NEED_PRIVATE_SCREEN();
  Log log;
  SessionPill pill(log.env(S.sh), [](const auto&, bool) { return true; }, [] { return std::string(); });
  ASSERT_TRUE(pill.show(sh, {payload("a-4"), false}, false));
  const uint64_t xid = sh.window_xid("pill");
  auto settled_at = [&](int x, int w) {
    return pump_until([&] {
      const auto g = window_geometry(S.dpy, xid);
      auto size = sh.window_outer_size("pill");
      auto pos = sh.window_outer_position("pill");
      return g.x == x && g.width == w && size && size->first == w && pos && pos->first == x;
    }, 5000);
  };
  struct Case {
    int x;
    const char* anchor;
    int open_x;
  };
  for (const Case& c : {Case{922, "centre", 690}, Case{20, "start", 20}, Case{1830, "end", 1366}}) {
    ASSERT_TRUE(sh.window_set_position("pill", c.x, 40));
    ASSERT_TRUE(settled_at(c.x, 76)) << c.x;
    auto open = pill.resize(sh, true);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(json::compact_text(open->to_json()),
              std::string(R"({"anchor":")") + c.anchor + R"(","dotInset":16,"width":540})");
    EXPECT_TRUE(settled_at(c.open_x, 540)) << c.anchor;
    auto closed = pill.resize(sh, false);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->width, 76);
    EXPECT_TRUE(settled_at(c.x, 76)) << c.anchor << ": back where it was";
  }
}

TEST(PrivateWindows, InputRegionAsTheServerHoldsIt) {
  NEED_PRIVATE_SCREEN();
  ASSERT_TRUE(sh.has_window("pill"));
  ASSERT_TRUE(window_apply_input_region(sh, "pill", {{{10, 10, 40, 20, 0}}, {{0, 40, 76, 40, 12}}}));
  pump_until([] { return false; }, 200);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(S.dpy, sh.window_xid("pill"), ShapeInput, &count, &ordering);
  ASSERT_NE(rects, nullptr);
  auto inside = [&](int x, int y) {
    for (int i = 0; i < count; ++i)
      if (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height)
        return true;
    return false;
  };
  EXPECT_TRUE(inside(10, 10));
  EXPECT_TRUE(inside(49, 29));
  EXPECT_FALSE(inside(5, 5));
  EXPECT_FALSE(inside(50, 30));
  EXPECT_TRUE(inside(38, 60));
  EXPECT_FALSE(inside(0, 40)) << "a rounded corner lets clicks through";
  EXPECT_FALSE(inside(75, 79));
  EXPECT_TRUE(inside(0, 60));
  XFree(rects);
}

// The hover test's question: where the pointer is, in the pill page's CSS pixels, read from the X
// server itself; a pointer beside the window reads as a point outside the page.
TEST(PrivateWindows, PointerReadInThePagesPixels) {
  NEED_PRIVATE_SCREEN();
  ASSERT_TRUE(sh.has_window("pill"));
  const uint64_t xid = sh.window_xid("pill");
  const auto g = window_geometry(S.dpy, xid);
  ASSERT_GT(g.width, 0);
  auto place = sh.window_page_place("pill");
  ASSERT_TRUE(place);
  struct Case {
    const char* what;
    int dx, dy;
  };
  for (const Case& c :
       {Case{"on the pill", 20, 15}, Case{"left of the window", -30, 15}, Case{"below it", 20, g.height + 40}}) {
    XWarpPointer(S.dpy, None, DefaultRootWindow(S.dpy), 0, 0, 0, 0, g.x + c.dx, g.y + c.dy);
    XSync(S.dpy, False);
    const auto at = window_page_pointer(sh, "pill");
    ASSERT_TRUE(at) << c.what;
    EXPECT_DOUBLE_EQ(at->first, (c.dx - place->x) / place->ratio) << c.what;
    EXPECT_DOUBLE_EQ(at->second, (c.dy - place->y) / place->ratio) << c.what;
  }
  EXPECT_FALSE(window_page_pointer(sh, "no-such-window"));
}

// The pill has no title bar: its page starts a move while the button is held, and the window follows
// the pointer until the button is let go (the toolkit moves it itself where no window manager runs).
TEST(PrivateWindows, PillFollowsThePointerOnceADragStarts) {
  NEED_PRIVATE_SCREEN();
  ASSERT_TRUE(sh.has_window("pill"));
  ASSERT_TRUE(sh.window_show("pill"));
  const uint64_t xid = sh.window_xid("pill");
  pump_until([] { return false; }, 200);
  const auto before = window_geometry(S.dpy, xid);
  ASSERT_GT(before.width, 0);
  XWarpPointer(S.dpy, None, DefaultRootWindow(S.dpy), 0, 0, 0, 0, before.x + 20, before.y + 15);
  XTestFakeButtonEvent(S.dpy, 1, True, CurrentTime);
  XSync(S.dpy, False);
  pump_until([] { return false; }, 100);
  ASSERT_TRUE(sh.window_start_drag("pill"));
  pump_until([] { return false; }, 100);
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(S.dpy, -1, before.x + 20 - step * 12, before.y + 15 + step * 6, CurrentTime);
    XSync(S.dpy, False);
    pump_until([] { return false; }, 20);
  }
  XTestFakeButtonEvent(S.dpy, 1, False, CurrentTime);
  XSync(S.dpy, False);
  EXPECT_TRUE(pump_until([&] {
    const auto g = window_geometry(S.dpy, xid);
    return g.x == before.x - 120 && g.y == before.y + 60;
  }, 3000)) << "at " << window_geometry(S.dpy, xid).x << "," << window_geometry(S.dpy, xid).y << " from " << before.x
            << "," << before.y;
  EXPECT_FALSE(sh.window_start_drag("no-such-window"));
}

// End pressed on the open pill hides it as wide as it was open: the next session's pill comes up
// folded where the folded pill was, not in the middle of the open width.
TEST(PrivateWindows, APillHiddenOpenComesBackFoldedInItsPlace) {
  NEED_PRIVATE_SCREEN();
  Log log;
  SessionPill pill(log.env(S.sh), [](const auto&, bool) { return true; }, [] { return std::string(); });
  ASSERT_TRUE(pill.show(sh, {payload("a-5"), false}, false));
  const uint64_t xid = sh.window_xid("pill");
  auto settled_at = [&](int x, int w) {
    return pump_until([&] {
      const auto g = window_geometry(S.dpy, xid);
      auto size = sh.window_outer_size("pill");
      return g.x == x && g.width == w && size && size->first == w;
    }, 5000);
  };
  ASSERT_TRUE(sh.window_set_position("pill", 922, 40));
  ASSERT_TRUE(settled_at(922, 76));
  ASSERT_TRUE(pill.resize(sh, true));
  ASSERT_TRUE(settled_at(690, 540));
  pill.hide(sh, std::string("a-5"));
  ASSERT_TRUE(pill.show(sh, {payload("a-6"), false}, false));
  EXPECT_TRUE(settled_at(922, 76)) << "x " << window_geometry(S.dpy, xid).x << ", width " << window_geometry(S.dpy, xid).width;
}
