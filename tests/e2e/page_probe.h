#pragma once
// What tervane-desktop's pages show, as the probe script beside the front end writes it to the engine
// log ("page-probe <window> {...}" each time it changed; <window> is "main", "incoming" or "pill"),
// and the private windows (request window, pill) found on the screen by the size their page reports.
// A test fixture derives from it and sets `probe_log` and `probe_dpy`.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "child_process.h"
#include "eventually.h"
#include "quil/base/json.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "x_screen.h"

namespace quil_e2e {

// The last `n` lines of a log, after a line saying how many came before: a failure's report keeps
// what happened last within what a CI log shows of it (the probe writes a line on every change).
inline std::string log_tail(const std::string& log, size_t n = 80) {
  size_t at = log.size(), lines = 0;
  if (at > 0 && log[at - 1] == '\n') --at;
  while (at > 0 && lines < n)
    if (log[--at] == '\n') ++lines;
  if (lines < n) return log;
  size_t before = 1;
  for (size_t i = 0; i < at; ++i) before += log[i] == '\n';
  return "[" + std::to_string(before) + " earlier lines of the log left out]\n" + log.substr(at + 1);
}

// `key` pressed on the screen `x` until `done` holds, up to three times: on a busy machine a key can be
// lost, and a person who saw nothing happen presses it again. Whether it held. Only for a key whose
// second press does nothing more once the first has done its work.
inline bool key_until(const quil::testing::Xvfb& x, const std::string& key, const std::function<bool()>& done,
                      int ms = 10000) {
  for (int i = 0; i < 3; ++i) {
    if (x.run("xdotool key " + key) != 0) return false;
    if (quil::testing::eventually(done, ms)) return true;
  }
  return false;
}

struct ProbedPages {
  static constexpr const char* kPrivateClass = "Quilmar.PrivateLocalControl";
  std::filesystem::path probe_log;  // the program's engine log
  Display* probe_dpy = nullptr;     // the screen the program shows its windows on
  std::map<std::string, std::string> unread;  // window -> why its latest probe line did not read

  // The probe's latest report from the window `kind`; none when it wrote none or its line does not
  // read (see unread_pages).
  quil::json::Value page(const std::string& kind) {
    const std::string l = quil::testing::read_file(probe_log), mark = "page-probe " + kind + " ";
    const size_t at = l.rfind(mark);
    if (at == std::string::npos) return quil::json::Value();
    const size_t start = at + mark.size(), end = l.find('\n', start);
    const std::string report = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto read = quil::json::parse(report);
    if (!read) {
      // The log keeps 1 KB of a line: a longer report is cut and reads as no page, which a test would
      // otherwise take for a page that has not shown yet.
      unread[kind] = "the last page-probe " + kind + " line (" + std::to_string(report.size()) + " bytes" +
                     (report.size() >= 900 ? ", cut at the log's 1 KB line" : "") + ") does not read: \"" +
                     report.substr(report.size() > 80 ? report.size() - 80 : 0) + "\"";
      return quil::json::Value();
    }
    unread.erase(kind);
    return *read;
  }
  // For a failure's text: each window whose latest probe line did not read when last looked at
  // (empty when all did).
  std::string unread_pages() const {
    std::string all;
    for (const auto& [kind, what] : unread) all += "\n[page " + kind + ": " + what + "]";
    return all.empty() ? all : all + "\n";
  }
  std::optional<Box> part(const std::string& kind, const char* name) {
    const quil::json::Value p = page(kind);
    return p.is_object() ? box_of(p.find(name)) : std::nullopt;
  }
  std::string text(const std::string& kind, const char* name) {
    const quil::json::Value p = page(kind);
    const quil::json::Value* v = p.is_object() ? p.find(name) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
  }
  // How long a part may take to stand still: 6 s (40 looks), stretched by QUIL_TEST_SLOW.
  static std::chrono::steady_clock::time_point settle_deadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(quil::testing::slow_ms(6000));
  }
  // The part once the page has stopped moving it (the pill unfolds with an animation, and a press
  // on a place read half-way misses): the same box in three looks 150 ms apart.
  std::optional<Box> settled_part(const std::string& kind, const char* name) {
    std::optional<Box> last;
    int same = 0;
    for (const auto until = settle_deadline(); std::chrono::steady_clock::now() < until;) {
      auto b = part(kind, name);
      const bool still = b && last && b->x == last->x && b->y == last->y && b->w == last->w && b->h == last->h;
      same = still ? same + 1 : 0;
      if (same >= 2) return b;
      last = b;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return std::nullopt;
  }
  // The part once it has held its place for `still_ms` (stretched by QUIL_TEST_SLOW), within
  // `limit_ms`: for a part that something shown a moment later can move (a banner above a field comes
  // half a second after the field on a loaded machine). None when it never held still that long.
  std::optional<Box> part_still_for(const std::string& kind, const char* name, int still_ms = 1500,
                                    int limit_ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quil::testing::slow_ms(limit_ms));
    const auto still = std::chrono::milliseconds(quil::testing::slow_ms(still_ms));
    std::optional<Box> last;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      const auto b = part(kind, name);
      const bool same = b && last && b->x == last->x && b->y == last->y && b->w == last->w && b->h == last->h;
      if (!same) since = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - since >= still) return b;
      last = b;
      // The poll step of a wait bounded above: the part is read again until it has held still.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  // The part of a private window's page, and that window, once both have stopped changing: the
  // request window shows and then takes its content's height, and a click read before that can be
  // lost. The same box, window and window size in three looks 150 ms apart.
  std::optional<Box> settled_private_part(const std::string& kind, const char* name, Window* window) {
    std::optional<Box> last;
    Window last_w = 0;
    long last_h = -1;
    int same = 0;
    for (const auto until = settle_deadline(); std::chrono::steady_clock::now() < until;) {
      const auto b = part(kind, name);
      const Window w = private_window(kind);
      XWindowAttributes a{};
      const long h = w && XGetWindowAttributes(probe_dpy, w, &a) ? long(a.height) : -1;
      const bool still = b && w && last && w == last_w && h == last_h && b->x == last->x && b->y == last->y &&
                         b->w == last->w && b->h == last->h;
      same = still ? same + 1 : 0;
      if (same >= 2) {
        *window = w;
        return b;
      }
      last = b;
      last_w = w;
      last_h = h;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return std::nullopt;
  }
  // The xdotool arguments of a click in the middle of part `b` of the main window's page, the shown
  // top-level window titled `title` (the web view fills it below whatever the toolkit puts above
  // it); empty when there is no such window.
  std::string click_args(const char* title, const Box& b) {
    const Window w = shown_window(probe_dpy, title);
    const quil::json::Value p = page("main");
    const quil::json::Value* inner = p.is_object() ? p.find("inner") : nullptr;
    if (!w || !inner || !inner->is_array()) return "";
    const double ratio = p.find("dpr") ? p.find("dpr")->number() : 1;
    XWindowAttributes a{};
    XGetWindowAttributes(probe_dpy, w, &a);
    const long ox = a.width - px(inner->as_array()[0].number(), ratio), oy = a.height - px(inner->as_array()[1].number(), ratio);
    return "mousemove --window " + std::to_string(w) + " " + std::to_string(ox + px(b.x + b.w / 2, ratio)) + " " +
           std::to_string(oy + px(b.y + b.h / 2, ratio)) + " click 1";
  }
  // The same in the main window ("Quilmar").
  std::string main_click(const Box& b) { return click_args("Quilmar", b); }
  // Where the main window's page point (x, y), in CSS pixels, lies on the screen (root coordinates);
  // none without the window or its page's size.
  std::optional<std::pair<long, long>> main_on_screen(double css_x, double css_y) {
    const Window w = shown_window(probe_dpy, "Quilmar");
    const quil::json::Value p = page("main");
    const quil::json::Value* inner = p.is_object() ? p.find("inner") : nullptr;
    if (!w || !inner || !inner->is_array()) return std::nullopt;
    const double ratio = p.find("dpr") ? p.find("dpr")->number() : 1;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(probe_dpy, w, &a)) return std::nullopt;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(probe_dpy, w, DefaultRootWindow(probe_dpy), 0, 0, &rx, &ry, &child);
    return std::pair{rx + a.width - px(inner->as_array()[0].number(), ratio) + px(css_x, ratio),
                     ry + a.height - px(inner->as_array()[1].number(), ratio) + px(css_y, ratio)};
  }
  // The shown private window whose page is `kind`: the one of its size.
  Window private_window(const std::string& kind) {
    const quil::json::Value p = page(kind);
    const quil::json::Value* inner = p.is_object() ? p.find("inner") : nullptr;
    if (!inner || !inner->is_array()) return 0;
    for (Window w : shown_windows(probe_dpy, kPrivateClass)) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(probe_dpy, w, &a) && a.width == long(inner->as_array()[0].number()) &&
          a.height == long(inner->as_array()[1].number()))
        return w;
    }
    return 0;
  }
};

}  // namespace quil_e2e
