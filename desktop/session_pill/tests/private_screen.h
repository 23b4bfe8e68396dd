#pragma once
// One X server of the test's own and one real shell on it, for the tests of the private windows
// (GTK opens one display per process, so every test of a program shares them). The page the shell
// serves paints itself magenta and reports to the test, through a command "seen", that it loaded
// (with the window's initial globals) and every "incoming://data" and "pill://data" it receives.
#include <X11/Xlib.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quil/platform/shell.h"
#include "xvfb.h"

namespace quil::testing {

inline constexpr uint32_t kPageColour = 0xff00ff, kRootColour = 0x00a000;

struct PrivateScreen {
  Xvfb x;
  std::string why;
  std::shared_ptr<shell::Shell> sh;
  Display* dpy = nullptr;
  std::mutex m;
  std::vector<std::pair<std::string, json::Value>> seen;  // window label, what the page reported

  std::vector<std::pair<std::string, json::Value>> seen_copy() {
    std::lock_guard l(m);
    return seen;
  }
};

inline PrivateScreen& private_screen() {
  static PrivateScreen* made_once = [] {
    auto* s = new PrivateScreen;
    // Made once and never destroyed (GTK keeps the display to the end), so the server is told to end
    // with the test program instead: otherwise it, and the session bus GTK starts on it, outlive the run.
    s->why = s->x.start("1920x1080x24", {}, {"setpriv", "--pdeathsig", "TERM", "--"});
    if (!s->why.empty()) return s;
    setenv("DISPLAY", s->x.display().c_str(), 1);
    shell::ShellSettings settings;
    settings.app_id = "quilmar.private-windows-test";
    settings.asset = [](std::string_view path) -> const shell::Asset* {
      static const shell::Asset page{"index.html", "text/html",
                                     "<!doctype html><html><head><script src=\"page.js\"></script></head>"
                                     "<body style=\"margin:0;background:#ff00ff\"></body></html>"};
      static const shell::Asset script{
          "page.js", "text/javascript",
          "const q = window.__QUIL__;"
          "for (const ev of ['incoming://data', 'pill://data'])"
          "  q.listen(ev, (e) => q.invoke('seen', {event: ev, payload: e.payload}));"
          "q.invoke('seen', {event: 'load', incoming: window.__TERVANE_INCOMING__ ?? null,"
          "                  pill: window.__TERVANE_PILL__ ?? null});"};
      if (path == "index.html") return &page;
      if (path == "page.js") return &script;
      return nullptr;
    };
    settings.on_invoke = [s](shell::Invoke inv, shell::Reply reply) {
      if (inv.name == "seen" && std::holds_alternative<json::Value>(inv.payload)) {
        std::lock_guard l(s->m);
        s->seen.emplace_back(inv.window, std::get<json::Value>(inv.payload));
      }
      reply(true, json::Value());
    };
    auto made = shell::Shell::create(std::move(settings));
    if (!made) {
      s->why = made.error();
      return s;
    }
    s->sh = std::shared_ptr<shell::Shell>(std::move(*made));
    s->dpy = XOpenDisplay(s->x.display().c_str());
    // The background is the root's own, so uncovered parts come back in it.
    XSetWindowBackground(s->dpy, DefaultRootWindow(s->dpy), kRootColour);
    XClearWindow(s->dpy, DefaultRootWindow(s->dpy));
    XSync(s->dpy, False);
    return s;
  }();
  return *made_once;
}

// Runs the main loop's pending work until `done` holds or `ms` pass.
inline bool pump_until(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    usleep(5000);
  }
  return false;
}

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};
inline WindowGeometry window_geometry(Display* dpy, uint64_t xid) {
  XWindowAttributes a;
  if (!xid || !XGetWindowAttributes(dpy, xid, &a)) return {};
  return {a.x, a.y, a.width, a.height, a.map_state == IsViewable};
}

}  // namespace quil::testing

#define NEED_PRIVATE_SCREEN()                                   \
  quil::testing::PrivateScreen& S = quil::testing::private_screen(); \
  if (!S.why.empty()) QUIL_COMPONENT_MISSING(S.why);            \
  quil::shell::Shell& sh = *S.sh
