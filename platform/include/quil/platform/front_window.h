#pragma once
// The window in front as a game detector sees it: its process, title, class and where it lies against
// the monitor. Read on a display connection of its own, so a thread other than the injector's can ask.
//
//   auto r = quil::desk::open_x11_front_reader(nullptr);
//   if (auto f = r ? r->read() : std::nullopt) use(f->pid, f->title);
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quil/platform/desktop.h"

namespace quil::desk {

struct FrontFacts {
  int pid = 0;                     // 0: the window tells no process
  std::string title, class_name;   // UTF-8
  Rect window, monitor;            // in root coordinates; the RandR monitor nearest to the window (the
                                   // whole screen when RandR describes none)
  bool decorated = false;          // a window manager frame (title bar and border) surrounds it
};

class FrontReader {
 public:
  virtual ~FrontReader() = default;
  // The active window (_NET_ACTIVE_WINDOW, else the top level holding the input focus); none when no
  // window is in front.
  virtual std::optional<FrontFacts> read() = 0;
};

// The index of the monitor the window overlaps most; when it overlaps none, of the one closest to it;
// -1 for no monitors. Ties go to the earlier monitor.
int nearest_monitor(const std::vector<Rect>& monitors, const Rect& window);

// Null when the display cannot be reached.
std::unique_ptr<FrontReader> open_x11_front_reader(const char* display);

}  // namespace quil::desk
