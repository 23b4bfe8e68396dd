#pragma once
// The worker follows the console's X server. The console's display (console_session.h) and the
// process serving its socket are looked at every 2 s, and at once when the console's records or the
// X socket folder change:
//   - the server the host showed went away (the person's X server ended or restarted): the app on
//     the host pipe is told, {"t":"notice","what":"display-lost"}, and the log says which display;
//     the engine's own threads have ended its session (or end it when they next touch the display);
//   - the console shows a live server other than that one (a new number under the same session, or
//     the same number served anew): the process's display follows it (x11_display.h: follow, with
//     that server's authority file) and a running engine is started again, so that capture,
//     injection, the input watch, the clipboard and the drags open it through the same checked
//     opening. An engine that does not run (not activated, or suspended by a temporary assistance)
//     opens it at its next start.
// A console that names no display leaves the host on the one it has. A new person at the console is
// the service's business: it starts a worker of their own.
//
//   std::thread([&w] { display_follow_run(w); }).detach();   // for the life of the worker
#include <sys/types.h>

#include <string>

#include "quil/host/worker_state.h"

namespace quil::host {

struct ShownDisplay {
  std::string name;        // ":0"; "" when there is none
  std::string xauthority;  // its server's own authority file, or ""
  pid_t server = 0;        // the process serving its socket; 0 when none does
  bool operator==(const ShownDisplay&) const = default;
};

// The process serving display `name`'s socket; 0 when none does or the name is not a local one.
pid_t display_server(const std::string& name);

// What the console shows now; a console without a display keeps `shown`'s (with its server now).
ShownDisplay console_display_now(const ShownDisplay& shown);

// One look: tells of a server that went away and follows a new one; `shown` becomes what the host
// works on from now.
void display_follow_step(WorkerState& w, ShownDisplay& shown, const ShownDisplay& now);

// The watch, for as long as the worker lives.
void display_follow_run(WorkerState& w);

}  // namespace quil::host
