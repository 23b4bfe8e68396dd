#include "quil/host/display_follow.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "quil/base/json.h"
#include "quil/host/hosting/hosting.h"
#include "quil/host/worker_log.h"
#include "quil/platform/console_session.h"
#include "quil/platform/owned_fd.h"
#include "quil/platform/x11_display.h"

namespace quil::host {
namespace {

constexpr int kLookMs = 2000;

// ":N" or ":N.S" (a local display), as its number.
std::optional<unsigned> local_number(const std::string& name) {
  if (name.size() < 2 || name[0] != ':') return std::nullopt;
  unsigned n = 0;
  size_t i = 1;
  for (; i < name.size() && name[i] != '.'; ++i) {
    if (name[i] < '0' || name[i] > '9' || n > (1u << 20)) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  if (i == 1) return std::nullopt;
  return n;
}

// One display by two names (":5" and ":5.0").
bool same_display(const std::string& a, const std::string& b) {
  const auto x = local_number(a), y = local_number(b);
  return x && y ? *x == *y : a == b;
}

// Stops the running engine and starts it again: every display it holds is opened anew on the
// display the process follows now. No engine running: nothing to do.
void engine_follows(WorkerState& w) {
  if (!w.engine_handle.load()) return;
  if (auto r = bridge_engine_stop(w, false); !r) {
    main_log("the host engine did not stop to move to the new display: " + r.error());
    return;
  }
  if (auto r = bridge_engine_start(w); !r) main_log("the host engine did not start again on the new display: " + r.error());
}

}  // namespace

pid_t display_server(const std::string& name) {
  const auto number = local_number(name);
  if (!number) return 0;
  const auto peer = console::x_socket_peer(console::ConsoleSources{}.x11_dir, *number);
  return peer ? peer->pid : 0;
}

ShownDisplay console_display_now(const ShownDisplay& shown) {
  ShownDisplay now;
  const auto session = console::console_session();
  if (session && !session->display.empty()) {
    now.name = session->display;
    now.xauthority = session->xauthority;
  } else {
    now.name = shown.name;
    now.xauthority = shown.xauthority;
  }
  now.server = display_server(now.name);
  return now;
}

void display_follow_step(WorkerState& w, ShownDisplay& shown, const ShownDisplay& now) {
  if (same_display(now.name, shown.name) && now.server == shown.server) return;
  if (shown.server != 0) {
    const pid_t still = same_display(now.name, shown.name) ? now.server : display_server(shown.name);
    if (still != shown.server) {
      main_log("the display " + shown.name + " went away");
      json::Value notice;
      notice.set("t", "notice");
      notice.set("what", "display-lost");
      bridge_send_event(w, notice);
    }
  }
  shown = now;
  if (now.server == 0) return;  // followed once a server serves it
  main_log("the console's display is " + now.name + " (X server " + std::to_string(now.server) +
           "): the host works there now");
  xdisplay::follow(now.name, now.xauthority);
  engine_follows(w);
}

void display_follow_run(WorkerState& w) {
  const xdisplay::Target start = xdisplay::target();
  ShownDisplay shown{start.name, start.xauthority, display_server(start.name)};
  console::ConsoleWatch console;
  // A server that ends removes its socket, one that starts makes its own: both wake the look.
  OwnedFd sockets(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (sockets.fd >= 0 &&
      inotify_add_watch(sockets.fd, console::ConsoleSources{}.x11_dir.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    ::close(sockets.fd);
    sockets.fd = -1;  // the 2 s look alone
  }
  for (;;) {
    display_follow_step(w, shown, console_display_now(shown));
    pollfd fds[2] = {{console.fd(), POLLIN, 0}, {sockets.fd, POLLIN, 0}};
    if (::poll(fds, 2, kLookMs) > 0) {
      console.drain();
      alignas(inotify_event) char buf[4096];
      if (sockets.fd >= 0)
        while (::read(sockets.fd, buf, sizeof buf) > 0) {
        }
    }
  }
}

}  // namespace quil::host
