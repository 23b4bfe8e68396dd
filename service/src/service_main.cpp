#include "quil/service/service_main.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "quil/platform/console_session.h"
#include "quil/platform/named_event.h"
#include "quil/platform/owned_fd.h"
#include "quil/platform/process.h"
#include "quil/platform/sas.h"
#include "quil/platform/scm.h"
#include "quil/service/ctrl_alt_del.h"
#include "quil/service/pad_install.h"
#include "quil/service/service_log.h"
#include "quil/service/supervision.h"

extern char** environ;

namespace quil::service {
namespace {

// Shared by the loop's thread and the control thread; every field is atomic.
struct ServiceState {
  std::atomic<uint32_t> state{scm::kStopped};
  std::atomic<int> stop_event{-1};     // eventfd; stays readable once set (manual reset)
  std::atomic<int> session_event{-1};  // eventfd; read away on each wake (auto reset)
};

ServiceState g_state;

void report(uint32_t state) {
  g_state.state.store(state);
  scm::set_status(kServiceName, state);
}

void signal_event(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void service_control_handler(uint32_t control) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
      report(scm::kStopPending);
      signal_event(g_state.stop_event.load());
      break;
    case scm::kControlInterrogate:
      report(g_state.state.load());
      break;
    case scm::kControlSessionChange:
      signal_event(g_state.session_event.load());
      break;
    default:
      break;
  }
}

std::optional<named_event::Waiter> create_request_event(const char* name, const char* label) {
  // The events folder is the service's alone: nobody else may plant or read a request there.
  const auto dir = named_event::events_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(dir.c_str(), 0700) != 0) {
    service_log(std::string(label) + ": no security for its event (" + std::to_string(errno ? errno : EPERM) + ")");
    return std::nullopt;
  }
  auto w = named_event::Waiter::create(name);
  if (!w) service_log(std::string(label) + ": its event not made (" + std::to_string(errno) + ")");
  return w;
}

uint64_t loop_now_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Opens the worker file, folder by folder from the root and never through a link, and gives it
// only when the service may run it with its own rights: the file and its folder this user's and
// writable by nobody else, and no folder above them that another user could rearrange (root's or
// this user's, and writable by others only when sticky, like /tmp). What is opened is what runs.
// -1 when it may not run.
int open_worker(const std::filesystem::path& worker) {
  const uid_t me = ::geteuid();
  if (!worker.is_absolute() || !worker.has_filename()) return -1;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> parts;
  for (const auto& p : worker.relative_path()) parts.push_back(p.string());
  for (size_t i = 0; i < parts.size() && fd >= 0; ++i) {
    OwnedFd folder(fd);
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != me)) return -1;
    const bool last_folder = i + 1 == parts.size();
    if ((st.st_mode & 022) != 0 && (last_folder || (st.st_mode & S_ISVTX) == 0)) return -1;
    if (last_folder && st.st_uid != me) return -1;
    fd = ::openat(folder.fd, parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last_folder ? 0 : O_DIRECTORY));
  }
  OwnedFd file(fd);
  struct stat f {};
  if (file.fd < 0 || ::fstat(file.fd, &f) != 0 || !S_ISREG(f.st_mode) || f.st_uid != me || (f.st_mode & 022) != 0 ||
      (f.st_mode & S_IXUSR) == 0)
    return -1;
  return std::exchange(file.fd, -1);
}

// The worker runs as the service's own user, in the console session: it gets that user's home and
// name, the session's display with the X server's own authority file, and the person's runtime
// folder (where their sound server listens); none of the service's environment but the places the
// machine is set up with (QUIL_*, TERVANE_*).
std::vector<std::string> worker_environment(const console::ConsoleSession& session) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    env.push_back(std::string("HOME=") + (found->pw_dir ? found->pw_dir : "/"));
    env.push_back(std::string("USER=") + found->pw_name);
  } else {
    env.emplace_back("HOME=/");
  }
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority);
  if (session.person) env.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(*session.person));
  for (char** p = environ; *p; ++p) {
    const std::string_view v(*p);
    if ((v.rfind("QUIL_", 0) == 0 || v.rfind("TERVANE_", 0) == 0) && v.rfind("QUIL_SCM_SERVICE=", 0) != 0)
      env.emplace_back(v);
  }
  return env;
}

struct RunningWorker {
  pid_t pid;
  int pidfd;
};

std::vector<RunningWorker> g_workers;  // the loop's thread only
console::ConsoleSession g_console;      // the loop's thread only: the session last read

std::optional<WorkerRun> start_worker(uint32_t session) {
  const auto worker = worker_path();
  if (!worker) return std::nullopt;
  OwnedFd image(open_worker(*worker));
  if (image.fd < 0) {
    service_log("worker not found: " + worker->string());
    return std::nullopt;
  }
  proc::ImageStart start;
  start.argv = {worker->string()};
  start.env = worker_environment(g_console);
  start.folder = worker->parent_path();
  const auto started = proc::spawn_image(image.fd, start);
  if (!started) {
    service_log("CreateProcessAsUserW failed: " + std::to_string(started.error()));
    return std::nullopt;
  }
  const pid_t pid = *started;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    service_log("CreateProcessAsUserW failed: " + std::to_string(err));
    return std::nullopt;
  }
  g_workers.push_back({pid, pidfd});
  service_log("worker started in session " + std::to_string(session) + " (pid " + std::to_string(pid) + ")");
  return WorkerRun{static_cast<uint64_t>(pid), session};
}

void let_go(const WorkerRun& w, bool kill_it) {
  for (auto it = g_workers.begin(); it != g_workers.end(); ++it) {
    if (static_cast<uint64_t>(it->pid) != w.process) continue;
    if (kill_it) ::kill(it->pid, SIGKILL);
    while (::waitpid(it->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(it->pidfd);
    g_workers.erase(it);
    return;
  }
}

int worker_pidfd(const SupervisionState& st) {
  if (!st.worker) return -1;
  for (const auto& w : g_workers)
    if (static_cast<uint64_t>(w.pid) == st.worker->process) return w.pidfd;
  return -1;
}

// The console session's number: the person's uid when someone is signed in, else (a sign-in
// screen) the display's number with the top bit set, so that signing in or out is a new session
// with a worker of its own environment.
std::optional<uint32_t> session_number(const console::ConsoleSession& s) {
  if (s.person) return static_cast<uint32_t>(*s.person);
  const std::string& d = s.display;
  if (d.size() < 2 || d[0] != ':') return std::nullopt;
  uint32_t n = 0;
  for (size_t i = 1; i < d.size() && d[i] != '.'; ++i) {
    if (d[i] < '0' || d[i] > '9' || n > 0xFFFFFF) return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(d[i] - '0');
  }
  return kSignInSession | n;
}

std::optional<uint32_t> console_session() {
  const auto s = console::console_session();
  if (!s) return std::nullopt;
  return session_number(*s);
}

// The loop's read, which also keeps the session for the worker's environment.
std::optional<uint32_t> loop_console_session() {
  const auto s = console::console_session();
  if (!s) return std::nullopt;
  const auto n = session_number(*s);
  if (n) g_console = *s;
  return n;
}

SasPorts real_sas_ports() {
  SasPorts p;
  p.console_session = console_session;
  p.open_policy = sas::open_policy;
  p.query_policy = [] {
    sas::Value v{0, 0};
    PolicyRead r;
    r.status = sas::query_policy(v);
    if (r.status == 0) r.type = v.type, r.data = v.data;
    return r;
  };
  p.set_policy_one = [] { return sas::set_policy({kRegDword, 1}); };
  p.delete_policy = sas::delete_policy;
  p.close_policy = [] {};
  p.load_library = sas::load_library;
  p.has_send_sas = sas::has_entry;
  p.send_sas = [] {
    if (auto s = console_session()) sas::send(*s);
  };
  p.free_library = [] {};
  p.log = [](const std::string& l) { service_log(l); };
  return p;
}

void run_loop(int stop_fd, int session_fd, named_event::Waiter* cad, named_event::Waiter* pad) {
  SupervisionPorts ports;
  ports.console_session = loop_console_session;
  ports.start_worker = start_worker;
  ports.kill_worker = [](const WorkerRun& w) { let_go(w, true); };
  ports.release_worker = [](const WorkerRun& w) { let_go(w, false); };
  const SasPorts sas_ports = real_sas_ports();
  ports.send_ctrl_alt_del = [&sas_ports](uint32_t s) { send_ctrl_alt_del(sas_ports, s); };
  ports.request_pad_install = [] { request_pad_install(); };
  ports.log = [](const std::string& l) { service_log(l); };

  console::ConsoleWatch watch;
  SupervisionState st;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const uint64_t bound = supervise_prepare(st, ports, loop_now_ms(start));
    // In the order the loop serves them: a pending stop always goes first.
    std::vector<pollfd> fds;
    std::vector<Wake> kinds;
    auto add = [&](int fd, Wake w) {
      if (fd < 0) return;
      fds.push_back({fd, POLLIN, 0});
      kinds.push_back(w);
    };
    add(stop_fd, Wake::stop);
    add(session_fd, Wake::session);
    add(watch.fd(), Wake::session);
    add(cad ? cad->fd() : -1, Wake::ctrl_alt_del);
    add(pad ? pad->fd() : -1, Wake::pad_install);
    add(worker_pidfd(st), Wake::worker_exit);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(bound));
    Wake wake = Wake::timeout;
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        wake = kinds[i];
        if (fds[i].fd == session_fd) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(session_fd, &v, sizeof v);
        } else if (fds[i].fd == watch.fd()) {
          watch.drain();
        } else if (cad && fds[i].fd == cad->fd()) {
          // Any bytes written count as one request.
          if (!cad->drain()) wake = Wake::timeout;
        } else if (pad && fds[i].fd == pad->fd()) {
          if (!pad->drain()) wake = Wake::timeout;
        }
        break;
      }
    }
    if (!supervise_wake(st, ports, wake, loop_now_ms(start))) break;
  }
  supervise_stop(st, ports);
}

void service_main() {
  report(scm::kStartPending);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int session_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0 || session_fd < 0) {
    service_log("CreateEventW failed: " + std::to_string(errno));
    if (stop_fd >= 0) ::close(stop_fd);
    if (session_fd >= 0) ::close(session_fd);
    report(scm::kStopped);
    return;
  }
  g_state.stop_event.store(stop_fd);
  g_state.session_event.store(session_fd);
  auto cad = create_request_event(kCtrlAltDelEvent, "Ctrl+Alt+Del");
  auto pad = create_request_event(kPadInstallEvent, "the gamepad's driver");
  report(scm::kRunning);
  service_log("service running");
  run_loop(stop_fd, session_fd, cad ? &*cad : nullptr, pad ? &*pad : nullptr);
  report(scm::kStopPending);
  g_state.stop_event.store(-1);
  g_state.session_event.store(-1);
  ::close(stop_fd);
  ::close(session_fd);
  cad.reset();
  pad.reset();
  report(scm::kStopped);
  service_log("service stopped");
}

}  // namespace

std::optional<std::filesystem::path> worker_path() {
  const auto self = proc::self_exe();
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path() / "tervane-host";
}

void run_service_dispatcher() {
  const uint32_t rc = scm::run_dispatcher(kServiceName, service_control_handler, service_main);
  if (rc != 0)
    service_log("StartServiceCtrlDispatcherW failed: " + std::to_string(rc) + " (run via the SCM, not a console)");
}

}  // namespace quil::service
