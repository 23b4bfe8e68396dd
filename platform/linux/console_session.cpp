#include "quil/platform/console_session.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quil/platform/local_socket.h"

namespace quil::console {
namespace {

const char* override_file() {
  const char* v = std::getenv("QUIL_CONSOLE_USER_FILE");
  return v && *v ? v : nullptr;
}

constexpr const char* kSeatFile = "/run/systemd/seats/seat0";
constexpr const char* kSeatsDir = "/run/systemd/seats";
constexpr const char* kDisplaySocket = "/tmp/.X11-unix/X0";

std::optional<uid_t> parse_uid(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  size_t e = text.find_last_not_of(" \t\r\n");
  std::string digits = text.substr(b, e - b + 1);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long v = std::stoul(digits);
  if (v >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(v);
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<uid_t> console_user() {
  if (const char* f = override_file()) {
    auto text = read_text(f);
    return text ? parse_uid(*text) : std::nullopt;
  }
  if (auto seat = read_text(kSeatFile)) {
    std::istringstream lines(*seat);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ACTIVE_UID=", 0) == 0) return parse_uid(line.substr(11));
    return std::nullopt;
  }
  auto display = local::LocalStream::connect(kDisplaySocket);
  if (!display) return std::nullopt;
  auto who = display->peer();
  if (!who) return std::nullopt;
  return who->uid;
}

ConsoleWatch::ConsoleWatch() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  std::string dir;
  if (const char* f = override_file()) {
    std::string p(f);
    size_t slash = p.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  } else if (access(kSeatsDir, F_OK) == 0) {
    dir = kSeatsDir;
  } else {
    dir = "/tmp/.X11-unix";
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
