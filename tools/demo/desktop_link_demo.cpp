// The desktop's side of hosting through the host service, for the demo (tools/demo/desktop-link.sh):
// the simulated service manager says "QuilmarHost" is installed, so the desktop does not host in its
// own process; its link connects to the worker's pipe, asks it to host, and a viewer's request is
// shown and accepted through the worker. Prints what the front end would be told.
//   quil-desktop-link-demo <viewer program> <rendezvous port>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "quil/desktop/engine/service_link.h"

using namespace quil;
using namespace quil::desktop;

namespace {

struct Printer final : EventEmitter {
  std::mutex m;
  std::string last_host;
  void emit(std::string_view name, std::string_view json) override {
    std::lock_guard l(m);
    if (name == "engine-host") {  // the status comes often: only its changes are shown
      if (json == last_host) return;
      last_host = json;
    }
    std::printf("app: %.*s %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(json.size()),
                json.data());
  }
};

// The request window: every request is on screen at revision "1" as soon as it is announced.
struct Window final : IncomingHooks {
  bool main_window_focused() override { return false; }
  void incoming_window_schedule_show(json::Value) override {}
  void incoming_window_release(std::string_view) override {}
  void incoming_window_reset() override {}
  bool incoming_is_presented(std::string_view, std::string_view rev) override { return rev == "1"; }
  std::optional<json::Value> incoming_payload_from_request(const json::Value& r) override { return r; }
  void play_chime() override {}
};

template <class F>
bool within(int seconds, F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

[[noreturn]] void finish(int code, const char* why = nullptr) {
  if (why) std::printf("app: %s\n", why);
  std::fflush(stdout);
  std::_Exit(code);  // the link lives until the process ends
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quil-desktop-link-demo <viewer program> <rendezvous port>\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  App app = app_from_places("demo", std::make_shared<Printer>());
  app.incoming = std::make_shared<Window>();
  std::printf("app: the host service is %s\n", service_host_installed() ? "installed" : "not installed");
  ServiceLink* link = service_link_attach(app);
  if (!link) finish(1, "no host service: the desktop would host in its own process");
  auto started = link->host_start();
  if (!within(30, [&] {
        json::Value s = link->host_status();
        return s.find("online")->as_bool() && !s.find("address")->as_string().empty();
      }))
    finish(1, "the worker did not come online");
  const std::string address = link->host_status().find("address")->as_string();
  std::printf("app: hosting through the worker, address %s\n", address.c_str());

  const pid_t viewer = ::fork();
  if (viewer == 0) {
    ::execl(argv[1], argv[1], argv[2], address.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!within(30, [&] { return link->announced_request().has_value(); })) finish(1, "no request came");
  const std::string req = link->announced_request()->find("req")->as_string();
  auto shown = link->report_shown(req, "1");
  std::printf("app: request %s on screen: %s\n", req.c_str(), shown ? "the worker started its 60 s" : shown.error().c_str());
  if (!shown) finish(1);
  auto answered = link->answer_request(req, true, {"view", "input"}, std::nullopt, std::nullopt);
  std::printf("app: accepted through the worker: %s\n", answered ? "ok" : answered.error().c_str());
  if (!answered) finish(1);
  if (!within(30, [&] { return link->host_status().find("session") != nullptr; })) finish(1, "no session");
  std::printf("app: session in the host status, ending it\n");
  (void)link->send_line(link_cmd_end_session());
  if (!within(30, [&] { return link->host_status().find("session") == nullptr; }))
    finish(1, "the session did not end");
  int status = 0;
  ::waitpid(viewer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) finish(1, "the viewer did not see its session through");
  finish(0, "done");
}
