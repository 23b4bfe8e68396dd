#include "quil/platform/scm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quil/platform/process.h"

extern char** environ;

namespace quil::scm {
namespace {

namespace fs = std::filesystem;

// The manager's lock, held for one read-modify-write of the service files.
class Lock {
 public:
  Lock() {
    std::error_code ec;
    fs::create_directories(scm_dir(), ec);
    fd_ = ::open((scm_dir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return name[0] != '.';
}

fs::path entry_file(const std::string& name) { return scm_dir() / (name + ".service"); }
fs::path control_socket(const std::string& name) { return scm_dir() / (name + ".sock"); }

uint32_t fault(const char* op) {
  std::ifstream in(scm_dir() / (std::string("fail.") + op));
  uint32_t code = 0;
  if (in >> code) return code;
  return 0;
}

std::optional<Entry> read_entry(const std::string& name) {
  std::ifstream in(entry_file(name));
  if (!in) return std::nullopt;
  Entry e;
  e.name = name;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "display") e.display = v;
    else if (k == "command") e.command = v;
    else if (k == "auto_start") e.auto_start = v == "1";
    else if (k == "state") e.state = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "pid") e.pid = static_cast<pid_t>(std::strtol(v.c_str(), nullptr, 10));
    else if (k == "delete") e.marked_for_delete = v == "1";
  }
  // A service whose process has gone has stopped, whatever it last reported.
  if (e.state != kStopped && (e.pid <= 0 || !proc::alive(static_cast<uint64_t>(e.pid)))) {
    e.state = kStopped;
    e.pid = 0;
  }
  return e;
}

void write_entry(const Entry& e) {
  const fs::path tmp = entry_file(e.name).string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "display=" << e.display << "\ncommand=" << e.command << "\nauto_start=" << (e.auto_start ? 1 : 0)
        << "\nstate=" << e.state << "\npid=" << e.pid << "\ndelete=" << (e.marked_for_delete ? 1 : 0) << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, entry_file(e.name), ec);
}

// Removes a stopped entry that was marked for deletion.
void settle(const Entry& e) {
  std::error_code ec;
  if (e.state == kStopped && e.marked_for_delete) {
    fs::remove(entry_file(e.name), ec);
    fs::remove(control_socket(e.name), ec);
  }
}

// The executable of a command line: the text inside the leading quotes, or the whole text.
std::string program_of(const std::string& command) {
  if (command.size() >= 2 && command.front() == '"') {
    const auto end = command.find('"', 1);
    if (end != std::string::npos) return command.substr(1, end - 1);
  }
  return command;
}

int connect_control(const std::string& name) {
  const std::string p = control_socket(name).string();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_u32(int fd, uint32_t v) { return ::send(fd, &v, sizeof v, MSG_NOSIGNAL) == sizeof v; }
bool read_u32(int fd, uint32_t& v) {
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::recv(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

fs::path scm_dir() {
  const char* d = std::getenv("QUIL_SCM_DIR");
  return d && *d ? fs::path(d) : fs::path("/run/quilmar-app/scm");
}

uint32_t open_manager() { return fault("open"); }

uint32_t create_service(const std::string& name, const std::string& display, const std::string& command) {
  if (const uint32_t f = fault("create")) return f;
  if (!valid_name(name)) return 123;  // ERROR_INVALID_NAME
  Lock lock;
  if (auto e = read_entry(name)) return e->marked_for_delete ? kMarkedForDelete : kExists;
  Entry e;
  e.name = name;
  e.display = display;
  e.command = command;
  write_entry(e);
  return 0;
}

tl::expected<Entry, uint32_t> query_service(const std::string& name) {
  if (const uint32_t f = fault("query")) return tl::unexpected(f);
  if (!valid_name(name)) return tl::unexpected(kDoesNotExist);
  Lock lock;
  auto e = read_entry(name);
  if (!e) return tl::unexpected(kDoesNotExist);
  return *e;
}

uint32_t delete_service(const std::string& name) {
  if (const uint32_t f = fault("delete")) return f;
  if (!valid_name(name)) return kDoesNotExist;
  Lock lock;
  auto e = read_entry(name);
  if (!e) return kDoesNotExist;
  if (e->marked_for_delete) return kMarkedForDelete;
  e->marked_for_delete = true;
  write_entry(*e);
  settle(*e);
  return 0;
}

uint32_t start_service(const std::string& name) {
  if (const uint32_t f = fault("start")) return f;
  if (!valid_name(name)) return kDoesNotExist;
  Lock lock;
  auto e = read_entry(name);
  if (!e) return kDoesNotExist;
  if (e->marked_for_delete) return kMarkedForDelete;
  if (e->state != kStopped) return kAlreadyRunning;
  // The service learns its name (and so its control socket) from its environment.
  std::vector<std::string> env_text;
  for (char** p = environ; *p; ++p)
    if (std::strncmp(*p, "QUIL_SCM_SERVICE=", 17) != 0) env_text.emplace_back(*p);
  env_text.push_back("QUIL_SCM_SERVICE=" + name);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = program_of(e->command);
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing of ours leaks into it
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &at, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return rc == ENOENT ? 2u : 193u;  // ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT
  e->state = kStartPending;
  e->pid = pid;
  write_entry(*e);
  return 0;
}

uint32_t control_service(const std::string& name, uint32_t control) {
  if (const uint32_t f = fault("control")) return f;
  if (!valid_name(name)) return kDoesNotExist;
  {
    Lock lock;
    auto e = read_entry(name);
    if (!e) return kDoesNotExist;
    if (e->state == kStopped) return kNotActive;
  }
  const int fd = connect_control(name);
  if (fd < 0) return kNotActive;
  uint32_t result = kNotActive;
  if (!write_u32(fd, control) || !read_u32(fd, result)) result = kNotActive;
  ::close(fd);
  return result;
}

std::vector<Entry> list_services() {
  std::vector<Entry> out;
  Lock lock;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(scm_dir(), ec)) {
    if (de.path().extension() != ".service") continue;
    if (auto e = read_entry(de.path().stem().string())) out.push_back(*e);
  }
  return out;
}

uint32_t run_dispatcher(const std::string& name, const std::function<void(uint32_t)>& handler,
                        const std::function<void()>& service_main) {
  const char* mine = std::getenv("QUIL_SCM_SERVICE");
  if (!mine || name != mine || !valid_name(name)) return kNoController;
  const std::string p = control_socket(name).string();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path) return kNoController;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return kNoController;
  ::unlink(p.c_str());
  const mode_t old = ::umask(077);  // only the manager's user reaches the controls
  const bool bound = ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(ls, 8) == 0;
  ::umask(old);
  if (!bound) {
    ::close(ls);
    return kNoController;
  }
  std::atomic<bool> done{false};
  std::thread serve([&] {
    while (!done.load()) {
      const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      uint32_t control = 0;
      if (!done.load() && read_u32(c, control)) {
        handler(control);
        write_u32(c, 0);
      }
      ::close(c);
    }
  });
  service_main();
  done.store(true);
  ::shutdown(ls, SHUT_RDWR);
  serve.join();
  ::close(ls);
  ::unlink(p.c_str());
  return 0;
}

void set_status(const std::string& name, uint32_t state) {
  if (!valid_name(name)) return;
  Lock lock;
  auto e = read_entry(name);
  if (!e) return;
  e->state = state;
  if (state == kStopped) e->pid = 0;
  else if (e->pid == 0 || e->pid != ::getpid()) e->pid = ::getpid();
  write_entry(*e);
  settle(*e);
}

}  // namespace quil::scm
