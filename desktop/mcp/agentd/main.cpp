// agentd: the agent server over a stand-in desktop, for end-to-end tests of the bridge and of the
// agent tools. It serves the real agent pipe with the real gates, policy and journal; the front end
// is a recorder that prints every "mcp-" event on standard output and answers approval requests
// itself; the computer catalogue is handed in on the command line.
//
//   agentd [--socket PATH] [--marker PATH] [--data DIR] [--logs DIR] [--home DIR]
//          [--catalog '<JSON array of {"id","name","os"}>'] [--allow ID]... [--agents-off]
//          [--approve always|once|deny|none]
//
// Without --socket and --marker the bridge's own pipe name and run marker are used. The marker is
// written once the pipe is served, so a test may wait for it. Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "quil/agent/server.h"
#include "quil/bridge/connect.h"
#include "quil/platform/places.h"
#include "quil/platform/private_dir.h"

using namespace quil;
using namespace quil::agent;

namespace {

std::mutex g_out;

void out_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// No computer is really connected: the view operations print what the agent side asks of them,
// and no view has a frame.
class FakeHost final : public AgentHost {
public:
  void send_control(const std::string& session, const std::string& name, const std::string& value) override {
    out_line("view " + session + " control " + name + "=" + value);
  }
  void set_agent_marks(const std::string& session, bool shown, bool working) override {
    out_line("view " + session + " marks " + std::to_string(shown) + std::to_string(working));
  }
  void set_view_state(const std::string& session, uint8_t state) override {
    out_line("view " + session + " state " + std::to_string(state));
  }
  std::optional<Picture> screenshot(const std::string&, std::optional<Region>, uint32_t, bool, uint8_t) override {
    return std::nullopt;
  }
  std::optional<Thumbnail> frame_thumbnail(const std::string&, uint32_t) override { return std::nullopt; }
  bool busy(const std::string&) override { return false; }
  std::optional<std::string> peer_text(const std::string&) override { return std::nullopt; }
};

class RecordingUi final : public AgentUiEvents {
public:
  std::optional<Answer> answer;
  std::weak_ptr<AgentService> service;

  void approve_request(const std::string& request, const std::string& name, const std::string& version,
                       const std::string& path) override {
    json::Value v = json::Object{};
    v.set("request", json::Value(request));
    v.set("name", json::Value(name));
    v.set("version", json::Value(version));
    v.set("path", json::Value(path));
    out_line("mcp-approve " + json::compact_text(v));
    if (auto s = service.lock(); s && answer) s->answer_approval(request, *answer);
  }
  void status_changed() override { out_line("mcp-status"); }
  void open_request(uint64_t request, const std::string& computer_id, const std::string& agent) override {
    json::Value v = json::Object{};
    v.set("request", json::Value(request));
    v.set("computer_id", json::Value(computer_id));
    v.set("agent", json::Value(agent));
    out_line("mcp-open " + json::compact_text(v));
  }
  void session_state(const std::string& session, const std::optional<std::string>& agent,
                     const std::string& state) override {
    out_line("mcp-session " + session + " " + agent.value_or("-") + " " + state);
  }
  void close_tab(const std::string& session) override { out_line("mcp-close " + session); }
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::filesystem::path socket = bridge::pipe_default_name(), marker = bridge::pipe_marker_path();
  std::filesystem::path data = places::app_data(), logs = places::log_dir();
  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME")) home = h;
  std::optional<std::string> catalog;
  std::vector<std::string> allow;
  bool on = true;
  auto ui = std::make_shared<RecordingUi>();
  ui->answer = Answer::always;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--socket" && has) socket = argv[++i];
    else if (a == "--marker" && has) marker = argv[++i];
    else if (a == "--data" && has) data = argv[++i];
    else if (a == "--logs" && has) logs = argv[++i];
    else if (a == "--home" && has) home = argv[++i];
    else if (a == "--catalog" && has) catalog = argv[++i];
    else if (a == "--allow" && has) allow.push_back(argv[++i]);
    else if (a == "--agents-off") on = false;
    else if (a == "--approve" && has) {
      const std::string w = argv[++i];
      ui->answer = w == "always" ? std::optional(Answer::always)
                 : w == "once"   ? std::optional(Answer::once)
                 : w == "deny"   ? std::optional(Answer::deny)
                                 : std::nullopt;
    } else {
      std::fprintf(stderr, "agentd: unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  McpState state;
  state.pipe_path = socket;
  AppShell shell;
  shell.app_data = data;
  shell.home = home;
  shell.log_dir = logs;
  shell.version = std::string(bridge::kBridgeVersion);
  shell.host = std::make_shared<FakeHost>();
  shell.ui = ui;
  // mcp_setup's own marker goes beside the data; the one a test waits for follows the pipe.
  shell.marker = data / "agentd.run";
  (void)files::ensure_private_dir(data);
  mcp_setup(state, shell);
  auto service = state.service();
  if (!service) return 1;
  ui->service = service;
  if (service->policy().enabled != on) service->set_enabled(on);
  for (const auto& id : allow) service->set_access(id, true);
  if (catalog) {
    auto list = json::from_text<std::vector<CatalogEntry>>(*catalog);
    if (!list) {
      std::fprintf(stderr, "agentd: --catalog: %s\n", list.error().message().c_str());
      return 2;
    }
    service->set_catalog(std::move(*list));
  }
  if (on) {
    pipe_server_start(state);
    if (!state.server_running()) return 1;
  }
  if (marker.has_parent_path()) (void)files::ensure_private_dir(marker.parent_path());
  pipe_write_marker(marker);
  out_line("agentd ready " + socket.string());

  int sig = 0;
  sigwait(&stop, &sig);
  pipe_server_stop(state);
  return 0;
}
