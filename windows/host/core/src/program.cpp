#include "quil/host/program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "korvex/engine.h"
#include "quil/base/json.h"
#include "host_drag.h"
#include "quil/engine/catcher.h"
#include "quil/host/com_security.h"
#include "quil/host/display_follow.h"
#include "quil/host/hosting/hosting.h"
#include "quil/host/hosting/import.h"
#include "quil/host/pipe_server.h"
#include "quil/host/worker_log.h"
#include "quil/platform/console_session.h"
#include "quil/platform/places.h"
#include "quil/platform/system.h"

namespace quil::host {
namespace {

constexpr int kThreadFailed = 101;

// One worker per session: a lock named for the session (the service names it, else the console
// user's), held for the life of the process and never waited on.
bool another_worker_runs() {
  std::string session;
  if (const char* s = std::getenv("QUIL_WORKER_SESSION"); s && *s) {
    session = s;
  } else if (auto uid = console::console_user()) {
    session = "console-" + std::to_string(*uid);
  } else {
    session = "console";
  }
  for (char& c : session)
    if (c == '/') c = '_';
  std::error_code ec;
  std::filesystem::create_directories(places::run_dir(), ec);
  const auto path = places::run_dir() / ("tervane-host." + session + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;  // no guard, but start-up goes on
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }
  return false;  // the descriptor stays open, and the lock held, until the process ends
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!json::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string computer_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Windows";
  std::string name(buf);
  return json::is_valid_utf8(name) ? name : "Windows";
}

template <class F>
void start_thread(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error&) {
    std::_Exit(kThreadFailed);
  }
}

}  // namespace

int program_main(const std::vector<std::string>& args) {
  // The drag helper: a copy of this program in the user's session, nothing of the worker.
  if (std::find(args.begin(), args.end(), "--catcher") != args.end()) return clip_catcher_main();
  if (another_worker_runs()) return 0;
  // Not running as root, the engine's drag helper is this program's catcher on a thread of its own.
  kvx::clip::clip_set_catcher_runner(catcher_run_fds);
  if (auto logs = state_logs_folder()) {
    const std::string path = (*logs / "engine.log").string();
    if (path.find('\0') == std::string::npos) log_open(path.c_str());
  }
  main_log(("Quilmar host worker 1.0.59 on " + std::string(quil::os::kSystemWord) + " " +
            std::string(quil::os::kMachineWord)).c_str());
  clip_com_security_pending(1);
  start_thread(main_com_security_thread);

  auto folder = state_folder_open();
  if (!folder) {
    main_log("no ProgramData host folder; cannot keep state, exiting");
    return 1;
  }
  WorkerConfig config;
  config.rendezvous = state_args_parse(args, env_text("TERVANE_RV"), env_text("TERVANE_RV_PORT"));
  config.app_version = state_app_version(args);
  // The first try of the import comes before the loads, so that what it copies is read at once.
  config.imported = state_import_earlier(*folder) == ImportResult::done;
  config.activated = state_activated_exists(*folder);
  config.settings = settings_load(*folder);
  config.pairs = pairs_load(*folder);
  config.blocked_keys = blocked_keys_load(*folder);
  config.permanent_password = unattended_load(*folder);
  config.agent = std::find(args.begin(), args.end(), "--agent") != args.end();
  config.computer_name = computer_name();
  config.state_folder = std::move(*folder);

  static Outbox outbox;
  WorkerState& w = worker_state_build(std::move(config), outbox);
  start_thread([] { outbox.writer_run(); });
  if (!w.imported.load()) import_waiter_start(w, w.state_folder);
  if (w.bridge.activated)
    (void)bridge_engine_start(w);
  else
    main_log("not activated on this computer yet; waiting for the app's activate");
  start_thread([&w] { display_follow_run(w); });
  pipe_serve(w);
  return 0;
}

}  // namespace quil::host
