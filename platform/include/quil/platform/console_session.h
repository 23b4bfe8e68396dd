#pragma once
// Who sits at the console, and on which display. The host worker opens its pipe to that person and
// follows them when they change; the service runs the worker for the console session, even at a
// sign-in screen. Answers come, in this order, from:
//   - an override file named by QUIL_CONSOLE_USER_FILE (tests): a decimal uid, or nothing for
//     "nobody", optionally followed by the session's display (":5"); a missing file means nobody
//     and no session;
//   - logind, when it runs (its seat0 record names the active session; the session's record gives
//     its display and whether it is a sign-in screen, class "greeter", which has no person);
//   - else a running X server: of the displays in /tmp/.X11-unix, the first one started whose
//     socket leads to a genuine X server (a root-owned X server program in root-owned folders,
//     running under the uid the socket reports, the socket file that uid's). Its owner is the
//     person; an X server running as root gives a session with nobody signed in. That folder is
//     writable by everyone, so a socket alone proves nothing: any user can bind "X0" there.
//
//   ConsoleWatch w;                        // change notices where the source can give them
//   poll({w.fd(), POLLIN}, 2000);          // wakes early on a change; the 2 s re-check stays
//   w.drain();  auto uid = console_user();
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quil::console {

// The console session: a display, or a person, or both.
struct ConsoleSession {
  std::optional<uid_t> person;  // none at a sign-in screen
  std::string display;          // ":0"; empty when the session shows no X display
  std::string xauthority;       // the display's X server's own authority file (its -auth), or empty
  bool operator==(const ConsoleSession&) const = default;
};

// None when there is no console session at all (no person and no display).
std::optional<ConsoleSession> console_session();

// The person of the console session; none when nobody is signed in.
std::optional<uid_t> console_user();

// Where the system's answers are read (the override file aside); tests give folders of their own.
struct ConsoleSources {
  std::filesystem::path seat_file = "/run/systemd/seats/seat0";
  std::filesystem::path sessions_dir = "/run/systemd/sessions";
  std::filesystem::path x11_dir = "/tmp/.X11-unix";
};
std::optional<ConsoleSession> console_session_from(const ConsoleSources& sources);

// The X server behind the socket of display `number` in `x11_dir`, when it is a genuine one.
struct XServer {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string xauthority;       // its -auth argument, or empty
  unsigned long long started = 0;  // its start time, in clock ticks since boot
};
// The process serving the file socket of that display, which its owner made in the sticky folder
// (pid and uid only). Anybody may ask: unlike x_server_of it needs no look at another user's process.
std::optional<XServer> x_socket_peer(const std::filesystem::path& x11_dir, unsigned display_number);
std::optional<XServer> x_server_of(const std::filesystem::path& x11_dir, unsigned display_number);

// An inotify descriptor over the folder of whatever source answers; -1 when none can be watched.
// A wake-up only says "look again": the caller asks console_user() and compares.
class ConsoleWatch {
public:
  ConsoleWatch();
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;
  int fd() const { return fd_; }
  // Reads away the pending notices.
  void drain() const;

private:
  int fd_ = -1;
};

}  // namespace quil::console
