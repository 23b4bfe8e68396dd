// Demo step: the session pill on the host's screen, and the picture the host's capture hands a viewer.
// On an Xvfb of its own (1280x800, a green desktop) the real shell shows the pill at the top centre,
// its page a small stand-in drawing of the pill (a dark capsule with the session's dot and initial)
// that, as the pill's own page does, tells the shell where it draws ("pill_input_region"): a
// see-through window on a screen without a compositor shows nothing before that. The host's X capture,
// the one a session's capture thread reads, then takes a picture. Both go to demo-out/:
// pill-host-screen.png (what the person sees) and pill-viewer-picture.png (what a viewer is sent: the
// pill's place filled). It fails, saying why, unless the pill is drawn on the screen and every pixel
// it draws there is the fill in the viewer's picture.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "quil/desktop/session_pill/pill.h"
#include "quil/desktop/session_pill/private_window.h"
#include "quil/platform/capture_exclusion.h"
#include "quil/platform/picture_codec.h"
#include "x11_source.h"
#include "xvfb.h"

namespace {

constexpr unsigned long kDesktop = 0x2e7d32;

constexpr std::string_view kPillPage =
    "<!doctype html><html><body style=\"margin:0;background:transparent\">"
    "<div style=\"box-sizing:border-box;width:76px;height:80px;border-radius:38px;background:#263238;"
    "border:3px solid #eceff1;display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "font:bold 20px sans-serif;color:#eceff1\"><div style=\"width:14px;height:14px;border-radius:7px;"
    "background:#ff5252;margin-bottom:6px\"></div>A</div>"
    "<script>window.__QUIL__.invoke('pill_input_region', {rectangles: [[0, 0, 76, 80, 38]]});</script>"
    "</body></html>";

bool save_png(const std::filesystem::path& file, const uint8_t* bgra, int w, int h, size_t pitch) {
  std::vector<uint8_t> packed(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) std::memcpy(&packed[size_t(y) * w * 4], bgra + size_t(y) * pitch, size_t(w) * 4);
  std::vector<uint8_t> png;
  if (!quil::picture::encode(packed.data(), w, h, 0, &png)) return false;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  return bool(out);
}

// Pixels of the rectangle (colour without the fourth byte) that `pick` takes.
template <class Pick>
int count_where(const uint8_t* bgra, size_t pitch, int x0, int y0, int w, int h, Pick pick) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      uint32_t p;
      std::memcpy(&p, bgra + size_t(y) * pitch + size_t(x) * 4, 4);
      n += pick(p & 0xffffff);
    }
  return n;
}

}  // namespace

int main() {
  quil::testing::Xvfb xvfb;
  if (auto why = xvfb.start("1280x800x24"); !why.empty()) {
    std::fprintf(stderr, "pill demo: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), kDesktop);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XSync(dpy, False);

  quil::shell::ShellSettings settings;
  settings.app_id = "quilmar.pill-demo";
  settings.asset = [](std::string_view path) -> const quil::shell::Asset* {
    static const quil::shell::Asset page{"index.html", "text/html", kPillPage};
    return path == "index.html" ? &page : nullptr;
  };
  // The page's region, applied on the main loop below (the shell's window calls run there).
  // Its rectangles are read as the desktop program reads them: five numbers each, or the demo ends
  // saying why.
  std::vector<std::array<double, 5>> region;
  bool region_asked = false;
  std::string region_unread;
  settings.on_invoke = [&](quil::shell::Invoke inv, quil::shell::Reply reply) {
    if (inv.name != "pill_input_region") return reply(true, quil::json::Value());
    const auto* args = std::get_if<quil::json::Value>(&inv.payload);
    const auto* rects = args ? args->find("rectangles") : nullptr;
    if (!rects) {
      region_unread = "no \"rectangles\"";
    } else if (auto read = quil::json::from_value<std::vector<std::array<double, 5>>>(*rects); !read) {
      region_unread = read.error().message();
    } else {
      region = std::move(*read);
      region_asked = true;
    }
    reply(region_unread.empty(), quil::json::Value());
  };
  auto made = quil::shell::Shell::create(std::move(settings));
  if (!made) {
    std::fprintf(stderr, "pill demo: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<quil::shell::Shell> sh(std::move(*made));
  quil::desktop::PrivateWindowEnv env{sh, [](std::string_view, std::string_view text) {
                                        std::fprintf(stderr, "web: %.*s\n", int(text.size()), text.data());
                                      },
                                      {}};
  quil::desktop::SessionPill pill(env, [](const auto&, bool) { return true; }, [] { return std::string("Quilmar"); });
  quil::json::Value payload = quil::json::Object{};
  payload.set("name", "Ada");
  payload.set("device", "laptop");
  payload.set("since", "2026-12-15T12:00:00Z");
  payload.set("control", true);
  payload.set("agent", false);
  if (auto shown = pill.show(*sh, {payload, false}, false); !shown) {
    std::fprintf(stderr, "pill demo: %s\n", shown.error().c_str());
    return 1;
  }
  // The page loads, says where it draws and paints; the pill's centre turns from the desktop's colour.
  const int px = (1280 - 76) / 2, py = 40;
  auto screen_at = [&](int x, int y) {
    XImage* one = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = one ? XGetPixel(one, 0, 0) & 0xffffff : kDesktop;
    if (one) XDestroyImage(one);
    return p;
  };
  bool applied = false, painted = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && !painted) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!region_unread.empty()) {
      std::fprintf(stderr, "pill demo: the pill's region could not be read: %s\n", region_unread.c_str());
      return 1;
    }
    if (region_asked && !applied) {
      if (auto r = quil::desktop::window_apply_input_region(*sh, "pill", region); !r) {
        std::fprintf(stderr, "pill demo: the pill's region was refused: %s\n", r.error().c_str());
        return 1;
      }
      applied = true;
    }
    painted = applied && screen_at(px + 38, py + 40) != kDesktop;
    usleep(10000);
  }
  // A few more turns of the loop: the page's last paint lands before the pictures are taken.
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
  XImage* screen = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1280, 800, AllPlanes, ZPixmap);
  quil::hostvideo::X11CaptureSource src(xvfb.display());
  quil::hostvideo::CaptureState cap;
  quil::hostvideo::OpenReport rep;
  if (!screen || quil::hostvideo::cap_screen_open(cap, src, 0, &rep) != 0 ||
      quil::hostvideo::cap_screen_grab(cap, src, 0) != 1) {
    std::fprintf(stderr, "pill demo: the screen could not be read\n");
    return 1;
  }
  std::filesystem::create_directories("demo-out");
  const auto* host = reinterpret_cast<const uint8_t*>(screen->data);
  const size_t host_pitch = size_t(screen->bytes_per_line);
  const bool saved = save_png("demo-out/pill-host-screen.png", host, 1280, 800, host_pitch) &&
                     save_png("demo-out/pill-viewer-picture.png", cap.frame.data(), cap.width, cap.height,
                              size_t(cap.width) * 4);
  const auto* viewer = cap.frame.data();
  const size_t viewer_pitch = size_t(cap.width) * 4;
  auto at = [](const uint8_t* bgra, size_t pitch, int x, int y) {
    uint32_t p;
    std::memcpy(&p, bgra + size_t(y) * pitch + size_t(x) * 4, 4);
    return p & 0xffffff;
  };
  // What the pill draws on the host's screen, and of that what reaches the viewer unfilled.
  const int drawn = count_where(host, host_pitch, px, py, 76, 80, [](uint32_t c) { return c != kDesktop; });
  int leaked = 0, filled = 0;
  for (int y = py; y < py + 80; ++y)
    for (int x = px; x < px + 76; ++x) {
      if (at(host, host_pitch, x, y) == kDesktop) continue;
      (at(viewer, viewer_pitch, x, y) == (quil::capture::kExcludedFill & 0xffffff) ? filled : leaked) += 1;
    }
  // Outside the pill's place the viewer is sent the desktop as it is.
  const bool around_kept = at(viewer, viewer_pitch, px - 20, py + 40) == kDesktop &&
                           at(viewer, viewer_pitch, px + 96, py + 40) == kDesktop;
  std::printf("the pill's place (76x80 at %d,%d): the pill draws %d of its pixels on the host's screen; in the "
              "viewer's picture %d of those are the capture's fill and %d are not\n",
              px, py, drawn, filled, leaked);
  std::printf("pictures: demo-out/pill-host-screen.png (the person's screen), demo-out/pill-viewer-picture.png (the "
              "viewer's)%s\n",
              saved ? "" : " could not be written");
  XDestroyImage(screen);
  XCloseDisplay(dpy);
  // Most of the 76x80 place is the capsule (only its rounded corners show the desktop).
  const char* why = !saved                ? "the pictures could not be written"
                    : !applied            ? "the pill's page never said where it draws"
                    : drawn < 76 * 80 / 2 ? "the pill is not on the host's screen"
                    : leaked > 0          ? "the pill shows in the picture a viewer is sent"
                    : !around_kept        ? "the viewer's picture is filled beyond the pill's place"
                                          : nullptr;
  if (why) {
    std::fprintf(stderr, "pill demo: %s\n", why);
    std::printf("failed: %s\n", why);
    return 1;
  }
  return 0;
}
