#include "quil/platform/x11_display.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quil/base/secure.h"
#include "quil/platform/console_session.h"
#include "quil/platform/owned_fd.h"
// Last: the hooks into Xlib's reading of events and errors; its min and max macros go at once.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quil::xdisplay {
namespace {

constexpr const char* kSocketFolder = "/tmp/.X11-unix";

std::atomic<void (*)(const char*)> g_report{nullptr};

void tell(const std::string& text) {
  if (auto r = g_report.load()) r(text.c_str());
}

// ---- Losing

struct Entry {
  std::string name;
  bool lost = false;
  bool closing = false;
  std::thread::id finder;  // the thread that found the connection broken
};

std::mutex g_lock;
// Made on first use, never destroyed: a program may open a display from a static initialiser (a test
// program that is also the drag helper does), before this file's own statics would be built.
std::unordered_map<Display*, Entry>& displays() {
  static auto* all = new std::unordered_map<Display*, Entry>;
  return *all;
}
XIOErrorHandler g_previous = nullptr;
// Lost displays closed on another thread than the one that found them broken (see close()).
std::vector<Display*>& left_behind() {
  static auto* left = new std::vector<Display*>;
  return *left;
}

// True when the display is ours (now marked lost).
bool mark_lost(Display* d) {
  std::string name;
  {
    std::lock_guard<std::mutex> l(g_lock);
    auto it = displays().find(d);
    if (it == displays().end()) return false;
    if (it->second.lost) return true;
    it->second.lost = true;
    it->second.finder = std::this_thread::get_id();
    if (it->second.closing) return true;
    name = it->second.name;
  }
  tell("display " + name + " lost");
  return true;
}

// Process-wide: Xlib calls it first when any connection breaks; the connection's own exit handler
// comes after it. Other code's displays go to the handler that was there before.
int on_io_error(Display* d) {
  if (mark_lost(d)) return 0;
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> l(g_lock);
    previous = g_previous;
  }
  return previous ? previous(d) : 0;
}

// Per connection, in place of Xlib's, which ends the process.
void on_io_exit(Display* d, void*) { mark_lost(d); }

void keep(Display* d, const std::string& name) {
  // A handler put in after ours (a toolkit opening its own display) would end the process for ours
  // too: ours goes back in front of it at each open. (Xlib's own lock is not taken under ours.)
  const XIOErrorHandler previous = XSetIOErrorHandler(on_io_error);
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (previous != on_io_error) g_previous = previous;
    displays()[d] = Entry{name, false, false, {}};
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
}

// ---- The process's display

std::mutex g_target_lock;
// Set by follow(); none: the environment's. Made on first use and never destroyed, as displays().
std::optional<Target>& followed() {
  static auto* t = new std::optional<Target>;
  return *t;
}

// An authorisation for one connection, wiped when it goes.
struct Cookie {
  std::string kind;
  std::vector<char> data;
  Cookie() = default;
  Cookie(const Cookie&) = delete;
  Cookie& operator=(const Cookie&) = delete;
  Cookie(Cookie&& o) noexcept : kind(std::move(o.kind)), data(std::move(o.data)) {}
  Cookie& operator=(Cookie&& o) noexcept {
    secure_zero(data.data(), data.size());
    kind = std::move(o.kind);
    data = std::move(o.data);
    return *this;
  }
  ~Cookie() { secure_zero(data.data(), data.size()); }
};

// The entry for local display `number` in an X server's authority file: one for this machine (any
// address: the file is that server's own) or for every family, of that number or of every number;
// MIT-MAGIC-COOKIE-1 before other kinds.
std::optional<Cookie> cookie_for(const std::string& file, unsigned number) {
  FILE* f = std::fopen(file.c_str(), "rbe");
  if (!f) return std::nullopt;
  std::setvbuf(f, nullptr, _IONBF, 0);  // no copy of the cookie in a stdio buffer
  const std::string wanted = std::to_string(number);
  std::optional<Cookie> best;
  while (Xauth* a = XauReadAuth(f)) {
    const std::string n(a->number ? a->number : "", a->number_length);
    const std::string kind(a->name ? a->name : "", a->name_length);
    if ((a->family == FamilyLocal || a->family == FamilyWild) && (n.empty() || n == wanted) &&
        a->data_length > 0 && a->name_length > 0 &&
        (!best || (kind == "MIT-MAGIC-COOKIE-1" && best->kind != kind))) {
      Cookie c;
      c.kind = kind;
      c.data.assign(a->data, a->data + a->data_length);
      best = std::move(c);
    }
    if (a->data) secure_zero(a->data, a->data_length);
    XauDisposeAuth(a);
  }
  std::fclose(f);
  return best;
}

// ---- Opening

struct Name {
  bool local = false;
  unsigned number = 0;
};

// "[protocol/][host]:number[.screen]" read the way Xlib's transport reads it: the file and abstract
// sockets serve an empty host, the host "unix" and the protocol "unix"; any other host is TCP.
std::optional<Name> read_name(const std::string& name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string where = name.substr(0, colon);
  std::string digits = name.substr(colon + 1);
  digits = digits.substr(0, digits.find('.'));
  if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  Name n;
  n.number = static_cast<unsigned>(std::stoul(digits));
  if (!where.empty() && where.back() == ':') return n;  // DECnet: not a local socket either
  std::string protocol, host = where;
  if (const size_t slash = where.rfind('/'); slash != std::string::npos) {
    protocol = where.substr(0, slash);
    host = where.substr(slash + 1);
  }
  n.local = protocol == "unix" || host.empty() || host == "unix";
  return n;
}

std::optional<ucred> peer_of(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c) return std::nullopt;
  return c;
}

sockaddr_un abstract_address(unsigned number, socklen_t* len) {
  const std::string path = std::string(kSocketFolder) + "/X" + std::to_string(number);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, path.data(), path.size());  // sun_path[0] stays 0: the abstract space
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return a;
}

// Makes sure that Xlib's attempt at the abstract name of display `number` reaches `server` or is
// refused: fills `hold` with our own unlistened socket on the name when nobody else holds it. An
// error text when another process holds it.
std::optional<std::string> guard_abstract(unsigned number, pid_t server, OwnedFd& hold) {
  socklen_t len = 0;
  const sockaddr_un a = abstract_address(number, &len);
  // Another program of ours may hold the name for a moment while it opens the same display.
  for (int attempt = 0; attempt < 100; ++attempt) {
    OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0) return "no socket: " + std::string(std::strerror(errno));
    if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
      const auto who = peer_of(probe.fd);
      if (who && who->pid == server) return std::nullopt;
      return "its abstract socket is held by another process (pid " + std::to_string(who ? who->pid : 0) +
             ", uid " + std::to_string(who ? who->uid : 0) + ")";
    }
    if (errno != ECONNREFUSED && errno != ENOENT)
      return "its abstract socket cannot be checked: " + std::string(std::strerror(errno));
    OwnedFd mine(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (mine.fd < 0) return "no socket: " + std::string(std::strerror(errno));
    if (::bind(mine.fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
      hold.fd = std::exchange(mine.fd, -1);
      return std::nullopt;
    }
    if (errno != EADDRINUSE) return "its abstract socket cannot be held: " + std::string(std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return "its abstract socket is held by another process that does not serve it";
}

std::mutex g_open_lock;  // one guarded opening at a time: our own hold must not meet itself

// XOpenDisplay, with `cookie` in place of what Xlib would read for itself. Under g_open_lock: the
// cookie is Xlib's process-wide setting for as long as this one opening takes.
Display* open_with(const std::string& name, const std::optional<Cookie>& cookie) {
  if (!cookie) return XOpenDisplay(name.c_str());
  std::string kind = cookie->kind;
  std::vector<char> data = cookie->data;
  XSetAuthorization(kind.data(), static_cast<int>(kind.size()), data.data(), static_cast<int>(data.size()));
  secure_zero(data.data(), data.size());
  Display* d = XOpenDisplay(name.c_str());
  XSetAuthorization(nullptr, 0, nullptr, 0);  // back to Xlib's own reading
  return d;
}

Display* open_checked(const std::string& name, const Name& n, const std::optional<Cookie>& cookie,
                      std::string* why) {
  // The file socket's server, known from its own socket in the sticky folder. Whether that server is a
  // genuine X server program is the console check's question (it runs as root); a person's own
  // programs cannot look at a root server's process, and need not: what matters here is that the
  // abstract name, which anybody may bind, leads to that same process.
  const auto server = console::x_socket_peer(kSocketFolder, n.number);
  if (!server) {
    *why = "no X server of the system's serves " + std::string(kSocketFolder) + "/X" + std::to_string(n.number);
    return nullptr;
  }
  Display* d = nullptr;
  {
    std::lock_guard<std::mutex> l(g_open_lock);
    OwnedFd hold(-1);
    if (auto refused = guard_abstract(n.number, server->pid, hold)) {
      *why = *refused;
      return nullptr;
    }
    d = open_with(name, cookie);
  }
  if (!d) {
    *why = "the X server refused the connection";
    return nullptr;
  }
  keep(d, name);
  const auto who = peer_of(ConnectionNumber(d));
  if (!who || who->pid != server->pid) {
    close(d);
    *why = "the connection reached another process than the display's X server";
    return nullptr;
  }
  return d;
}

}  // namespace

Target target() {
  {
    std::lock_guard<std::mutex> l(g_target_lock);
    if (followed()) return *followed();
  }
  Target t;
  if (const char* d = std::getenv("DISPLAY")) t.name = d;
  if (const char* a = std::getenv("XAUTHORITY")) t.xauthority = a;
  return t;
}

void follow(const std::string& name, const std::string& xauthority) {
  std::lock_guard<std::mutex> l(g_target_lock);
  if (name.empty()) followed().reset();
  else followed() = Target{name, xauthority};
}

Display* open(const char* name, std::string* why) {
  std::string text = name && *name ? name : "";
  // The followed display's cookie is its server's own; any other name keeps Xlib's reading.
  std::string authority;
  {
    std::lock_guard<std::mutex> l(g_target_lock);
    if (followed() && (text.empty() || text == followed()->name)) {
      text = followed()->name;
      authority = followed()->xauthority;
    }
  }
  if (text.empty()) {
    const char* env = std::getenv("DISPLAY");
    text = env ? env : "";
  }
  std::string reason;
  Display* d = nullptr;
  if (text.empty()) {
    reason = "no display named";
  } else if (const auto n = read_name(text); !n) {
    reason = "the display name cannot be read";
  } else {
    // A request written after the server went away raises SIGPIPE, which would end the process
    // before Xlib sees the broken connection: the thread that talks to the server keeps it blocked
    // (the write then fails with EPIPE and the connection is marked lost).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::optional<Cookie> cookie;
    if (!authority.empty()) {
      cookie = cookie_for(authority, n->number);
      if (!cookie) reason = "no cookie for it in " + authority;
    }
    if (!authority.empty() && !cookie) {
      // Nothing to open with: the server would refuse a connection without its cookie.
    } else if (n->local) {
      d = open_checked(text, *n, cookie, &reason);
    } else {
      {
        // Not while another opening has its cookie in Xlib's process-wide setting.
        std::lock_guard<std::mutex> l(g_open_lock);
        d = open_with(text, cookie);
      }
      if (d) keep(d, text);
      else reason = "the X server refused the connection";
    }
  }
  if (!d) {
    tell("display " + (text.empty() ? std::string("(none)") : text) + " not opened: " + reason);
    if (why) *why = reason;
    return nullptr;
  }
  return d;
}

bool lost(Display* d) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = displays().find(d);
  return it != displays().end() && it->second.lost;
}

bool callable(Display* d) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = displays().find(d);
  return it == displays().end() || !it->second.lost || it->second.finder == std::this_thread::get_id();
}

void close(Display* d) {
  if (!d) return;
  {
    std::lock_guard<std::mutex> l(g_lock);
    auto it = displays().find(d);
    if (it != displays().end()) {
      it->second.closing = true;  // a break while closing is no news
      if (it->second.lost && it->second.finder != std::this_thread::get_id()) {
        // Xlib leaves a connection it found broken locked for the thread that found it: any call
        // from another thread, XCloseDisplay too, waits for ever. Only its descriptor is closed
        // then; the rest (a few kilobytes) stays, once per lost display.
        ::close(ConnectionNumber(d));
        left_behind().push_back(d);
        displays().erase(it);
        return;
      }
    }
  }
  XCloseDisplay(d);
  std::lock_guard<std::mutex> l(g_lock);
  // The same address may already belong to a display opened since on another thread.
  auto it = displays().find(d);
  if (it != displays().end() && it->second.closing) displays().erase(it);
}

void set_report(void (*report)(const char* text)) { g_report.store(report); }

// ---- Windows that vanish

namespace {

using WireEvent = Bool (*)(Display*, XEvent*, xEvent*);
using WireError = Bool (*)(Display*, XErrorEvent*, xError*);

// The requests after a window's destruction was read, up to the one after the program let go of it.
struct Gone {
  unsigned long window = 0;
  unsigned long after = 0;  // the serial the destruction came with: later requests meet no window
  unsigned long until = 0;  // the first request made once let go (0: not let go yet)
};

struct Vanishing {
  std::set<unsigned long> windows;
  std::vector<Gone> gone;
  WireEvent previous_event = nullptr;
  std::unordered_map<int, WireError> previous_error;
};

// Xlib calls the hooks below with the display's own lock held; they take this one inside it, and
// nothing calls Xlib while holding it.
std::mutex g_vanish_lock;
std::unordered_map<Display*, Vanishing>& vanishing() {
  static auto* all = new std::unordered_map<Display*, Vanishing>;
  return *all;
}

// Spans whose requests have all been answered can meet no more errors.
void forget_answered(Display* d, Vanishing& v) {
  const unsigned long answered = LastKnownRequestProcessed(d);
  std::erase_if(v.gone, [&](const Gone& g) { return g.until != 0 && answered + 1 >= g.until; });
}

Bool on_wire_event(Display* d, XEvent* out, xEvent* wire) {
  WireEvent previous = nullptr;
  {
    std::lock_guard<std::mutex> l(g_vanish_lock);
    auto it = vanishing().find(d);
    if (it != vanishing().end()) previous = it->second.previous_event;
  }
  const Bool keep = (previous ? previous : _XWireToEvent)(d, out, wire);
  if (out->type != DestroyNotify) return keep;
  std::lock_guard<std::mutex> l(g_vanish_lock);
  auto it = vanishing().find(d);
  if (it != vanishing().end() && it->second.windows.erase(out->xdestroywindow.window))
    it->second.gone.push_back(Gone{out->xdestroywindow.window, out->xany.serial, 0});
  return keep;
}

Bool on_wire_error(Display* d, XErrorEvent* error, xError* wire) {
  WireError previous = nullptr;
  {
    std::lock_guard<std::mutex> l(g_vanish_lock);
    auto it = vanishing().find(d);
    if (it != vanishing().end()) {
      // A core error names the window; a picture or a GL drawable does not say what it was made on.
      const bool core = error->error_code == BadWindow || error->error_code == BadDrawable;
      for (const Gone& g : it->second.gone)
        if (error->serial > g.after && (g.until == 0 || error->serial < g.until) &&
            (!core || error->resourceid == g.window))
          return False;  // dropped
      forget_answered(d, it->second);
      auto p = it->second.previous_error.find(error->error_code);
      if (p != it->second.previous_error.end()) previous = p->second;
    }
  }
  return (previous ? previous : _XDefaultWireError)(d, error, wire);
}

int on_close_display(Display* d, XExtCodes*) {
  std::lock_guard<std::mutex> l(g_vanish_lock);
  vanishing().erase(d);
  return 0;
}

void watch_vanishing(Display* d) {
  {
    std::lock_guard<std::mutex> l(g_vanish_lock);
    if (vanishing().count(d)) return;
  }
  std::vector<int> codes{BadWindow, BadDrawable};
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(d, "RENDER", &opcode, &event, &error)) codes.push_back(error + 1);  // BadPicture
  if (XQueryExtension(d, "GLX", &opcode, &event, &error)) {
    codes.push_back(error + 2);   // GLXBadDrawable
    codes.push_back(error + 12);  // GLXBadWindow
  }
  // No other thread reads from the display while the hooks go in and their predecessors are kept.
  XLockDisplay(d);
  Vanishing hooks;
  hooks.previous_event = XESetWireToEvent(d, DestroyNotify, on_wire_event);
  for (int code : codes) hooks.previous_error[code] = XESetWireToError(d, code, on_wire_error);
  if (XExtCodes* ext = XAddExtension(d)) XESetCloseDisplay(d, ext->extension, on_close_display);
  {
    std::lock_guard<std::mutex> l(g_vanish_lock);
    vanishing()[d] = std::move(hooks);
  }
  XUnlockDisplay(d);
}

}  // namespace

void survive_destroy(Display* d, unsigned long window) {
  if (!d || !window) return;
  watch_vanishing(d);
  std::lock_guard<std::mutex> l(g_vanish_lock);
  vanishing()[d].windows.insert(window);
}

void destroy_handled(Display* d, unsigned long window) {
  if (!d) return;
  const unsigned long next = XNextRequest(d);
  std::lock_guard<std::mutex> l(g_vanish_lock);
  auto it = vanishing().find(d);
  if (it == vanishing().end()) return;
  it->second.windows.erase(window);
  for (Gone& g : it->second.gone)
    if (g.window == window && g.until == 0) g.until = next;
  forget_answered(d, it->second);
}

}  // namespace quil::xdisplay
