#include "quil/platform/console_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quil/platform/local_socket.h"
#include "quil/platform/owned_fd.h"

namespace quil::console {
namespace {

namespace fs = std::filesystem;
using Fd = quil::OwnedFd;

const char* override_file() {
  const char* v = std::getenv("QUIL_CONSOLE_USER_FILE");
  return v && *v ? v : nullptr;
}

std::string trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<unsigned long> parse_number(const std::string& digits, unsigned long below) {
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long v = std::stoul(digits);
  if (v >= below) return std::nullopt;
  return v;
}

std::optional<uid_t> parse_uid(const std::string& text) {
  auto v = parse_number(trim(text), static_cast<unsigned long>(static_cast<uid_t>(-1)));
  if (!v) return std::nullopt;
  return static_cast<uid_t>(*v);
}

// ":N" (an optional ".screen" after it is left as it stands), or none.
std::optional<unsigned> display_number(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return std::nullopt;
  const std::string rest = display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                      : display.find('.') - 1);
  auto v = parse_number(rest, 1u << 20);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> read_at(int dir, const char* name, size_t limit = 65536) {
  Fd f(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(f.fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// KEY=value lines (logind's records).
std::optional<std::string> record_value(const std::string& record, const std::string& key) {
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return std::nullopt;
}

// The override: "<uid or nothing> [<display>]".
std::optional<ConsoleSession> from_override(const char* file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  std::istringstream words(*text);
  std::string first, second;
  words >> first >> second;
  ConsoleSession s;
  if (!first.empty() && first[0] == ':') {
    s.display = first;
  } else {
    s.person = parse_uid(first);
    if (!s.person) return std::nullopt;  // unreadable: nobody, rather than a guess
    if (display_number(second)) s.display = second;
  }
  return s;
}

// Every folder from the root down to `file`'s own is root's and writable by nobody else.
bool system_path(const fs::path& file) {
  fs::path dir = file.parent_path();
  for (;;) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
      return false;
    if (dir == dir.root_path() || !dir.has_parent_path() || dir.parent_path() == dir) return true;
    dir = dir.parent_path();
  }
}

bool x_server_program(const std::string& name) {
  static const char* const kNames[] = {"X", "Xorg", "Xvfb", "Xwayland", "Xephyr", "Xnest", "Xvnc", "Xtigervnc"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

std::optional<uid_t> only_uid(const std::string& status) {
  // "Uid:\treal\teffective\tsaved\tfilesystem": one uid in every place.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  std::optional<uid_t> one;
  int count = 0;
  for (std::string id; ids >> id; ++count) {
    auto u = parse_uid(id);
    if (!u || (one && *one != *u)) return std::nullopt;
    one = u;
  }
  return count == 4 ? one : std::nullopt;
}

// The process behind the socket is an X server program of the system's, running under `uid` alone.
std::optional<XServer> genuine_server(pid_t pid, uid_t uid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  Fd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  auto status = read_at(dir.fd, "status");
  if (!status || only_uid(*status) != uid) return std::nullopt;
  char target[4096];
  const ssize_t n = ::readlinkat(dir.fd, "exe", target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  const fs::path exe(std::string(target, static_cast<size_t>(n)));
  if (!exe.is_absolute() || !x_server_program(exe.filename().string())) return std::nullopt;
  // What runs is that very file: a root-owned program nobody else may change, in system folders.
  Fd image(::openat(dir.fd, "exe", O_RDONLY | O_CLOEXEC));
  struct stat running {}, named {};
  if (image.fd < 0 || ::fstat(image.fd, &running) != 0 || ::lstat(exe.c_str(), &named) != 0) return std::nullopt;
  if (!S_ISREG(running.st_mode) || running.st_uid != 0 || (running.st_mode & 022) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino || !system_path(exe))
    return std::nullopt;
  XServer server;
  server.pid = pid;
  server.uid = uid;
  if (auto cmdline = read_at(dir.fd, "cmdline", 1 << 20)) {
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline->size();) {
      const size_t end = cmdline->find('\0', at);
      args.push_back(cmdline->substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-auth") server.xauthority = args[i + 1];
  }
  if (auto stat = read_at(dir.fd, "stat")) {
    // Field 22 counts from the first field after the name's closing parenthesis (field 3).
    const size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::string f;
      for (int i = 3; i <= 22 && (fields >> f); ++i)
        if (i == 22) server.started = std::strtoull(f.c_str(), nullptr, 10);
    }
  }
  return server;
}

// The X server of the display `number`, with its person (none for root).
ConsoleSession session_of(const XServer& server, unsigned number) {
  ConsoleSession s;
  if (server.uid != 0) s.person = server.uid;
  s.display = ":" + std::to_string(number);
  s.xauthority = server.xauthority;
  return s;
}

std::optional<ConsoleSession> from_logind(const std::string& seat, const ConsoleSources& src) {
  auto active = record_value(seat, "ACTIVE");
  if (!active || active->empty() || active->find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                                         std::string::npos)
    return std::nullopt;
  ConsoleSession s;
  if (auto uid = record_value(seat, "ACTIVE_UID")) s.person = parse_uid(*uid);
  if (auto record = read_text(src.sessions_dir / *active)) {
    if (record_value(*record, "CLASS") == std::string("greeter")) s.person.reset();
    if (auto display = record_value(*record, "DISPLAY"); display && display_number(*display)) {
      s.display = *display;
    }
  }
  if (!s.person && s.display.empty()) return std::nullopt;
  return s;
}

std::optional<ConsoleSession> from_x_servers(const ConsoleSources& src) {
  std::optional<ConsoleSession> first;
  unsigned long long first_started = 0;
  DIR* d = ::opendir(src.x11_dir.c_str());
  if (!d) return std::nullopt;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 2 || name[0] != 'X') continue;
    auto number = parse_number(name.substr(1), 1u << 20);
    if (!number) continue;
    auto server = x_server_of(src.x11_dir, static_cast<unsigned>(*number));
    if (!server) continue;
    if (!first || server->started < first_started) {
      first = session_of(*server, static_cast<unsigned>(*number));
      first_started = server->started;
    }
  }
  ::closedir(d);
  return first;
}

// Adds the X server's authority file to a session whose display came from elsewhere.
void add_xauthority(ConsoleSession& s, const fs::path& x11_dir) {
  auto number = display_number(s.display);
  if (!number || !s.xauthority.empty()) return;
  if (auto server = x_server_of(x11_dir, *number)) s.xauthority = server->xauthority;
}

}  // namespace

std::optional<XServer> x_socket_peer(const fs::path& x11_dir, unsigned display_number) {
  // The folder is everybody's, sticky, so that nobody may replace another user's socket in it.
  struct stat folder {};
  if (::lstat(x11_dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      (folder.st_uid != 0 && folder.st_uid != ::geteuid()) ||
      ((folder.st_mode & 022) != 0 && (folder.st_mode & S_ISVTX) == 0))
    return std::nullopt;
  const fs::path socket = x11_dir / ("X" + std::to_string(display_number));
  struct stat file {};
  if (::lstat(socket.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return std::nullopt;
  auto stream = local::LocalStream::connect(socket);
  if (!stream) return std::nullopt;
  auto who = stream->peer();
  if (!who || who->uid != file.st_uid) return std::nullopt;
  XServer peer;
  peer.pid = who->pid;
  peer.uid = who->uid;
  return peer;
}

std::optional<XServer> x_server_of(const fs::path& x11_dir, unsigned display_number) {
  auto peer = x_socket_peer(x11_dir, display_number);
  return peer ? genuine_server(peer->pid, peer->uid) : std::nullopt;
}

std::optional<ConsoleSession> console_session_from(const ConsoleSources& src) {
  std::optional<ConsoleSession> s;
  if (auto seat = read_text(src.seat_file))
    s = from_logind(*seat, src);
  else
    return from_x_servers(src);
  if (s) add_xauthority(*s, src.x11_dir);
  return s;
}

std::optional<ConsoleSession> console_session() {
  if (const char* f = override_file()) {
    auto s = from_override(f);
    if (s) add_xauthority(*s, ConsoleSources{}.x11_dir);
    return s;
  }
  return console_session_from(ConsoleSources{});
}

std::optional<uid_t> console_user() {
  if (const char* f = override_file()) {
    // The person alone: no display or X server to look at.
    auto s = from_override(f);
    return s ? s->person : std::nullopt;
  }
  auto s = console_session_from(ConsoleSources{});
  return s ? s->person : std::nullopt;
}

ConsoleWatch::ConsoleWatch() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  const ConsoleSources src;
  std::string dir;
  if (const char* f = override_file()) {
    std::string p(f);
    size_t slash = p.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  } else if (access(src.seat_file.c_str(), F_OK) == 0) {
    dir = src.seat_file.parent_path();
  } else {
    dir = src.x11_dir;
  }
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
  if (inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ConsoleWatch::~ConsoleWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ConsoleWatch::drain() const {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace quil::console
