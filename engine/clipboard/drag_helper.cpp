#include "drag_helper.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <optional>
#include <system_error>

#include "clip_log.h"
#include "quil/platform/file_identity.h"
#include "quil/platform/x11_display.h"

extern char** environ;

namespace kvx::clip {

// ---- framing --------------------------------------------------------------------------------------

void DragAnswerReader::feed(const char* data, size_t n, std::vector<Event>& out) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      line(out);
      line_.clear();
      cut_ = false;
    } else if (line_.size() < kDragLineLimit) {
      line_.push_back(data[i]);
    } else {
      cut_ = true;  // the rest up to the line feed is dropped
    }
  }
}

void DragAnswerReader::line(std::vector<Event>& out) {
  if (files_left_ > 0) {
    files_.push_back(line_);
    if (--files_left_ == 0) {
      Event e;
      e.paths = std::move(files_);
      files_.clear();
      out.push_back(std::move(e));
    }
    return;
  }
  int a = 0, b = 0, used = 0;
  const char* s = line_.c_str();
  auto whole = [&](const char* fmt, int want, int* x, int* y) {
    used = 0;
    const int got = y ? std::sscanf(s, fmt, x, y, &used) : std::sscanf(s, fmt, x, &used);
    return got == want && used > 0 && static_cast<size_t>(used) == line_.size();
  };
  if (whole("gripped %d%n", 1, &a, nullptr)) {
    out.push_back({kDragGripped, a, 0, {}});
  } else if (whole("grip-done %d %d%n", 2, &a, &b)) {
    out.push_back({kDragGripDone, a, b, {}});
  } else if (whole("grip-failed %d %d%n", 2, &a, &b)) {
    out.push_back({kDragGripFailed, a, b, {}});
  } else if (whole("grip-failed %d%n", 1, &a, nullptr)) {
    out.push_back({kDragGripFailed, a, 0, {}});
  } else if (whole("grip-files %d%n", 1, &a, nullptr)) {
    out.push_back({kDragFilesWanted, a, 0, {}});
  } else if (whole("files %d%n", 1, &a, nullptr)) {
    if (a >= 1 && a <= kDragMaxFiles) files_left_ = a;
  }
}

std::string clip_drag_grip_line(int32_t grip, int32_t x, int32_t y, const uint8_t* data, size_t length,
                                const char* name) {
  if (length < 1 || length > kDragMaxGripData) return {};
  static const char* hex = "0123456789abcdef";
  char head[64];
  std::snprintf(head, sizeof head, "grip %d %d %d ", grip, x, y);
  std::string line = head;
  for (size_t i = 0; i < length; ++i) line += hex[data[i] >> 4], line += hex[data[i] & 15];
  line += ' ';
  const size_t name_len = name ? std::min(std::strlen(name), kDragMaxName) : 0;
  if (name_len == 0) line += '-';
  for (size_t i = 0; i < name_len; ++i) {
    const auto c = static_cast<uint8_t>(name[i]);
    line += hex[c >> 4], line += hex[c & 15];
  }
  line += '\n';
  return line;
}

// ---- the process ----------------------------------------------------------------------------------

namespace {

void reader_main(DragHelper* h) {
  DragAnswerReader framing;
  std::vector<char> chunk(kDragReadChunk);
  std::vector<DragAnswerReader::Event> events;
  for (;;) {
    const ssize_t n = ::read(h->output, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    framing.feed(chunk.data(), static_cast<size_t>(n), events);
    for (auto& e : events) {
      if (e.kind == 0) {
        if (h->on_files && !e.paths.empty()) h->on_files(h->context, e.paths);
      } else if (h->on_event) {
        h->on_event(h->context, e.kind, e.grip, e.value);
      }
    }
    events.clear();
  }
  clip_log("the drag helper is gone");
  if (h->on_event) h->on_event(h->context, kDragHelperGone, 0, 0);
  h->reader_done = 1;
}

bool write_line(DragHelper* h, const std::string& line) {
  if (!h || h->stopping) return false;
  std::lock_guard g(h->lock);
  if (h->input < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(h->input, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a dead helper: its reader reports the end
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// Who the helper runs as when this process is root: the person at the console, with their groups
// and the environment of their session (nothing of the host's own).
struct HelperUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;  // "NAME=value"
};

// The person's HOME and USER, and the display the host works on with its authority and the
// person's runtime folder.
std::vector<std::string> helper_environment(const passwd& pw, const std::string& display) {
  std::vector<std::string> env;
  env.push_back(std::string("HOME=") + pw.pw_dir);
  env.push_back(std::string("USER=") + pw.pw_name);
  // The host's display, else the one the host follows (the environment's until the console moves to
  // another X server), with that server's authority.
  const quil::xdisplay::Target shown = quil::xdisplay::target();
  if (const std::string d = display.empty() ? shown.name : display; !d.empty()) env.push_back("DISPLAY=" + d);
  if (!shown.xauthority.empty()) env.push_back("XAUTHORITY=" + shown.xauthority);
  env.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(pw.pw_uid));
  return env;
}

// None: no person (logged). A root person needs no change.
bool helper_user(std::optional<HelperUser>& out, const std::string& display) {
  out.reset();
  if (geteuid() != 0) return true;
  const std::optional<quil::fsid::Person> person = quil::fsid::session_person();
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (!person || (person->uid != 0 && (getpwuid_r(person->uid, &pw, buf.data(), buf.size(), &found) != 0 || !found))) {
    clip_log("no person in this session for the drag helper (%lu)", static_cast<unsigned long>(ENOENT));
    return false;
  }
  if (person->uid == 0) return true;
  out = HelperUser{person->uid, person->gid, person->groups, helper_environment(pw, display)};
  return true;
}

// fork + exec as `as` with the two pipe ends as standard input and output; the pid, or -1 with the
// error in *err (an exec that failed in the child reports its errno through a close-on-exec pipe).
pid_t spawn_as(const HelperUser& as, const std::string& program, char* const argv[], int child_in, int child_out,
               int* err) {
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<char*> envp;
  for (const std::string& v : as.environment) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    *err = errno;
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    int e = 0;
    if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0) e = errno;
    const int null = e ? -1 : open("/dev/null", O_WRONLY);
    if (!e && (null < 0 || dup2(null, 2) < 0)) e = errno;
    // Only its three standard descriptors reach the helper: whatever the host holds open without
    // close-on-exec stays behind (the status pipe closes itself at the exec).
    if (!e) {
      const unsigned keep = static_cast<unsigned>(status[1]);
      if (keep > 3) close_range(3, keep - 1, 0);
      close_range(keep < 3 ? 3 : keep + 1, ~0U, 0);
    }
    if (!e && (setgroups(as.groups.size(), as.groups.data()) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0))
      e = errno;
    if (!e) execve(program.c_str(), argv, envp.data()), e = errno;
    (void)!write(status[1], &e, sizeof e);
    _exit(127);
  }
  close(status[1]);
  if (pid < 0) {
    *err = errno;
    close(status[0]);
    return -1;
  }
  int e = 0;
  ssize_t n;
  while ((n = read(status[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    waitpid(pid, nullptr, 0);
    *err = e;
    return -1;
  }
  return pid;
}

}  // namespace

DragHelper* clip_drag_helper_new(const std::string& program, DragFilesCallback files, DragEventCallback event,
                                 void* context, const std::string& display) {
  // As root the helper runs as the person at the console: never with this process's rights.
  std::optional<HelperUser> as;
  if (!helper_user(as, display)) return nullptr;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return nullptr;
  }
  std::string arg0 = program, arg1 = "--catcher";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = 0;
  if (as) {
    pid = spawn_as(*as, program, argv, in[0], out[1], &rc);
  } else {
    // Only the child's two ends reach it: everything else here is close-on-exec.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // This process's environment, on the host's display.
    std::vector<std::string> env;
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    for (char** e = environ; *e; ++e)
      if (display.empty() || std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  close(in[0]);
  close(out[1]);
  if (rc != 0 || pid <= 0) {
    clip_log("the drag helper did not start (%d)", rc);
    close(in[1]), close(out[0]);
    return nullptr;
  }
  auto* h = new DragHelper;
  h->on_files = files;
  h->on_event = event;
  h->context = context;
  h->pid = pid;
  h->input = in[1];
  h->output = out[0];
  h->reader = std::thread(reader_main, h);
  clip_log("the drag helper runs as the person in this session");
  return h;
}

DragHelper* clip_drag_helper_new_in_process(CatcherRun run, DragFilesCallback files, DragEventCallback event,
                                            void* context, std::chrono::milliseconds ready_limit) {
  if (!run) return nullptr;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return nullptr;
  }
  auto* h = new DragHelper;
  h->on_files = files;
  h->on_event = event;
  h->context = context;
  h->input = in[1];
  h->output = out[0];
  const int cin = in[0], cout = out[1];
  // The catcher's word on its window, waited for a limited time: whoever starts a helper holds the
  // host's helper lock meanwhile. A catcher that has not spoken by then is left to end by itself (it
  // finds its commands closed) and to free the helper.
  struct Start {
    std::mutex m;
    std::condition_variable said;
    std::optional<bool> window;
    bool abandoned = false;
  };
  auto start = std::make_shared<Start>();
  try {
    h->catcher = std::thread([h, run, cin, cout, start] {
      auto tell = [&](bool window) {
        std::lock_guard g(start->m);
        if (start->window) return;
        start->window = window;
        start->said.notify_all();
      };
      (void)run(cin, cout, tell);
      tell(false);
      close(cin);
      close(cout);  // the reader sees the end: the helper is gone
      bool abandoned;
      {
        std::lock_guard g(start->m);
        abandoned = start->abandoned;
      }
      if (abandoned) {
        close(h->output);  // no reader was started; our end of the commands was closed
        delete h;
        return;
      }
      h->catcher_done = 1;
    });
  } catch (const std::system_error&) {
    close(cin), close(cout), close(h->input), close(h->output);
    delete h;
    return nullptr;
  }
  bool has_window = false;
  {
    std::unique_lock g(start->m);
    if (!start->said.wait_for(g, ready_limit, [&] { return start->window.has_value(); })) {
      // Given up: its commands end here, so it ends once it gets going, and frees the helper then.
      start->abandoned = true;
      close(h->input);
      h->catcher.detach();
      clip_log("the drag catcher did not say within %lld ms whether it has a window",
               static_cast<long long>(ready_limit.count()));
      return nullptr;
    }
    has_window = *start->window;
  }
  if (!has_window) {
    // No window, so no helper: the half-made one ends here rather than as "gone" later.
    clip_log("the drag catcher has no window (no display, or another catcher runs in this process)");
    clip_drag_helper_stop(h);
    return nullptr;
  }
  h->reader = std::thread(reader_main, h);
  return h;
}

int clip_drag_helper_alive(DragHelper* h) {
  if (!h || h->stopping) return 0;
  if (h->catcher.joinable()) return !h->catcher_done && !h->reader_done ? 1 : 0;
  if (h->pid <= 0) return 0;
  return waitpid(h->pid, nullptr, WNOHANG) == 0 && !h->reader_done ? 1 : 0;
}

int clip_drag_helper_stop(DragHelper* h) {
  if (!h) return 0;
  if (h->reader.joinable() && h->reader.get_id() == std::this_thread::get_id()) return -1;
  if (h->catcher.joinable() && h->catcher.get_id() == std::this_thread::get_id()) return -1;
  h->stopping = 1;
  {
    std::lock_guard g(h->lock);
    if (h->input >= 0) close(h->input);  // the helper ends by itself
    h->input = -1;
  }
  if (h->pid > 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(h->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
      kill(h->pid, SIGKILL);
      waitpid(h->pid, &status, 0);
    }
  }
  if (h->catcher.joinable()) h->catcher.join();  // its commands ended with our end of the pipe
  if (h->reader.joinable()) h->reader.join();
  if (h->output >= 0) close(h->output);
  delete h;
  return 0;
}

void clip_drag_catch(DragHelper* h, int32_t x, int32_t y) {
  char b[48];
  std::snprintf(b, sizeof b, "catch %d %d\n", x, y);
  write_line(h, b);
}

void clip_drag_hide(DragHelper* h) { write_line(h, "hide\n"); }

int clip_drag_grip(DragHelper* h, int32_t grip, int32_t x, int32_t y, const uint8_t* data, size_t length,
                   const char* name) {
  const std::string line = clip_drag_grip_line(grip, x, y, data, length, name);
  if (line.empty()) return -1;
  return write_line(h, line) ? 0 : -1;
}

void clip_drag_ungrip(DragHelper* h, int32_t grip) {
  char b[32];
  std::snprintf(b, sizeof b, "ungrip %d\n", grip);
  write_line(h, b);
}

void clip_drag_grip_uris(DragHelper* h, int32_t grip, const std::vector<std::string>& uris) {
  std::string lines;
  int count = 0;
  for (const std::string& u : uris) {
    if (u.empty() || u.size() > kDragMaxUri || u.find_first_of("\r\n") != std::string::npos) continue;
    if (count == kDragMaxFiles) break;
    lines += u + "\n";
    ++count;
  }
  char head[48];
  std::snprintf(head, sizeof head, "grip-uris %d %d\n", grip, count);
  write_line(h, head + lines);
}

}  // namespace kvx::clip
