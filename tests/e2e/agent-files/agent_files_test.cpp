// An AI agent moves a file to a host and back over real engines: a host object on an Xvfb and the
// desktop's view of it (the engine's live views, the agent side's view operations over them), joined
// through the rendezvous program on loopback. As root with nobody at the host's console, the host
// refuses the files and the agent is told why. upload_files puts a file on the host's clipboard; a
// paste there (the host's endpoint saving the offer) sends it, and the transfer is waited for by its
// id. Then the host's clipboard holds a file of the person at its console; download_files saves it
// into the per-computer download folder. Both arrive byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include "agent_host.h"
#include "console_user.h"
#include "eventually.h"
#include "korvex/host.h"
#include "korvex/viewer.h"
#include "quil/agent/files.h"
#include "quil/agent/server.h"
#include "quil/desktop/engine/views.h"
#include "random_file.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace quil;
using namespace quil::agent;

// The shared wait (its deadline stretched by QUIL_TEST_SLOW), in this file's argument order.
bool wait_for(int ms, const std::function<bool()>& f,
              quil::testing::WaitPlace where = quil::testing::WaitPlace::current()) {
  return quil::testing::eventually(f, ms, where);
}

using quil_e2e::read_file;
using quil_e2e::write_file;

std::string text_of(const json::Value& r) {
  const json::Value* c = r.find("content");
  return c && c->is_array() && !c->as_array().empty() ? c->as_array()[0].find("text")->as_string() : "";
}

struct Heard {
  std::mutex m;
  std::string registered;
  int up = -1;
};

struct SaveEnd {
  std::mutex m;
  int32_t state = 0;
  static void on(void* u, uint32_t, uint64_t, uint64_t, int32_t state, const char*) {
    if (state == 0) return;
    auto* e = static_cast<SaveEnd*>(u);
    std::lock_guard<std::mutex> l(e->m);
    e->state = state;
  }
  int32_t get() {
    std::lock_guard<std::mutex> l(m);
    return state;
  }
};

struct NoUi final : AgentUiEvents {
  void approve_request(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void status_changed() override {}
  void open_request(uint64_t, const std::string&, const std::string&) override {}
  void session_state(const std::string&, const std::optional<std::string>&, const std::string&) override {}
  void close_tab(const std::string&) override {}
};

const CallerInfo kAgent{"claude-code", "2.0", "/usr/bin/claude", std::nullopt, 1, false};

}  // namespace

TEST(AgentFilesE2E, UploadToTheHostAndDownloadBackByteForByte) {
  setenv("KORVEX_RV_KA_MS", "100", 0);
  quil_e2e::RendezvousProgram rv;
  ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
  quil::testing::Xvfb host_x;
  QUIL_START_XVFB(host_x);
  quil::testing::TempDir dir;
  const fs::path host_dir = dir.path / "host", view_dir = dir.path / "view", home = dir.path / "home";
  for (const auto& d : {host_dir, view_dir, home / "Desktop"}) fs::create_directories(d);

  // The host, on its own screen.
  setenv("DISPLAY", host_x.display().c_str(), 1);
  Heard host_heard;
  HostConfig hc{};
  hc.rv_host = "127.0.0.1";
  hc.rv_port = rv.port();
  const std::string host_data = host_dir.string();
  hc.data_dir = host_data.c_str();
  hc.computer_name = "demo-host";
  hc.password = "an agent's long file password";
  hc.app_version = "e2e";
  hc.user = &host_heard;
  hc.on_event = [](void* u, uint32_t kind, const char* text) {
    auto* h = static_cast<Heard*>(u);
    std::lock_guard<std::mutex> l(h->m);
    if (kind == KVX_STATUS_REGISTERED && text) h->registered = text;
  };
  hc.on_session = [](void* u, int on) {
    auto* h = static_cast<Heard*>(u);
    std::lock_guard<std::mutex> l(h->m);
    h->up = on;
  };
  HostEngine* host = host_start(&hc, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  struct StopHost {
    HostEngine* h;
    ~StopHost() { host_stop(h); }
  } stop_host{host};
  std::string registered;
  ASSERT_TRUE(wait_for(20000, [&] {
    std::lock_guard<std::mutex> l(host_heard.m);
    registered = host_heard.registered;
    return !registered.empty();
  }));
  unsigned a = 0, b = 0, c = 0;
  ASSERT_EQ(std::sscanf(registered.c_str(), "%u %u %u", &a, &b, &c), 3);

  // The agent service over the desktop's live views; the view's events reach it as tervane-desktop's do.
  desktop::Engine engine{desktop::App{dir.path / "data", dir.path / "logs", "e2e", nullptr}};
  auto views = std::make_shared<desktop::EngineAgentHost>(engine);
  fs::create_directories(dir.path / "agent");
  std::ofstream(dir.path / "agent" / "policy.json")
      << R"({"enabled":true,"allowed":["pc-1"],"clients":[{"at":"2026-03-07 09.05.41","path":"/usr/bin/claude",)"
         R"("name":"claude-code"}]})";
  ServiceConfig sc;
  sc.agent_dir = dir.path / "agent";
  sc.log_dir = dir.path / "logs";
  sc.home = home;
  sc.version = "e2e";
  sc.host = views;
  sc.ui = std::make_shared<NoUi>();
  auto service = std::make_shared<AgentService>(sc);

  const std::string view_data = view_dir.string();
  ViewerConfig vc{};
  vc.rv_host = "127.0.0.1";
  vc.rv_port = rv.port();
  vc.data_dir = view_data.c_str();
  vc.own_name = "e2e-desktop";
  vc.user = service.get();
  vc.on_event = [](void* u, const char* kind, const char* payload) {
    static_cast<AgentService*>(u)->view_event("v1", kind, payload ? payload : "");
  };
  ViewerEngine* v = view_start(&vc);
  ASSERT_NE(v, nullptr);
  auto native = std::make_shared<desktop::NativeView>();
  native->view = v;
  engine.views.with([&](auto& live) { live.emplace("v1", native); });
  struct StopView {
    ViewerEngine* v;
    desktop::Engine& e;
    std::shared_ptr<desktop::EngineAgentHost> views;
    ~StopView() {
      views->release();
      e.views.with([](auto& live) { live.clear(); });
      view_end_session(v);
      (void)quil::testing::eventually([&] { return view_stop(v) == 0; }, 10000);
    }
  } stop_view{v, engine, views};
  ConnectRequest request{};
  request.address = uint64_t{a} * 1'000'000 + b * 1000 + c;
  request.password = hc.password;
  int rc = -2;
  ASSERT_TRUE(wait_for(10000, [&] { return (rc = view_connect(v, &request)) != -2; }));
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(wait_for(20000, [&] {
    std::lock_guard<std::mutex> l(host_heard.m);
    return host_heard.up == 1;
  }));
  ASSERT_TRUE(wait_for(10000, [&] { return ep_fx_ready(view_endpoint(v)) == 1; }));
  Endpoint* hep = host_endpoint(host);
  ASSERT_TRUE(wait_for(10000, [&] { return ep_fx_ready(hep) == 1; }));

  // The agent's session on that view, the agent in charge.
  auto session = service->registry().create(
      SessionInit{"v1", "pc-1", "Demo host", "linux", kAgent.name, kAgent.path, 1, false, true});
  service->registry().add(session);
  views->set_agent_marks("v1", true, true);
  auto call = [&](const std::string& tool, const std::string& args) {
    return tools_dispatch(*service, kAgent, tool, json::parse(args).value(),
                          std::make_shared<std::atomic<bool>>(false), nullptr);
  };

  // A host running as root with nobody at its console has no one to save files for: it refuses the
  // offer, and the agent is told why at once, with no upload left waiting for a paste.
  const uid_t person = geteuid() == 0 ? quil::testing::kNobody : geteuid();
  quil::testing::ConsoleUser console(geteuid() == 0 ? std::nullopt : std::optional<uid_t>(person));
  const fs::path up_path = home / "Desktop" / "to-host.bin";
  const std::string up = write_file(up_path, 300 * 1024 + 7, 1);
  json::Value r;
  if (geteuid() == 0) {
    r = call("upload_files", R"({"session":"v1","paths":["~/Desktop/to-host.bin"]})");
    EXPECT_EQ(text_of(r), "transfer_failed: " + std::string(quil::agent::kMsgFilesRefused));
    EXPECT_FALSE(service->transfers()->get("t1"));
    console.set(person);
  }

  // Upload into the host's clipboard; the host confirms it holds the offer.
  r = call("upload_files", R"({"session":"v1","paths":["~/Desktop/to-host.bin"]})");
  ASSERT_EQ(r.find("structuredContent")->find("state")->as_string(), "ready_to_paste") << text_of(r);
  const auto t1 = *service->transfers()->get("t1");
  // A paste on the host pulls the files.
  const fs::path host_folder = host_dir / "pasted";
  fs::create_directories(host_folder);
  SaveEnd host_save;
  const std::string host_folder_text = host_folder.string();
  ASSERT_TRUE(wait_for(10000, [&] {
    return ep_fx_start_save(hep, t1.offer_id, host_folder_text.c_str(), SaveEnd::on, &host_save) > 0;
  }));
  r = call("upload_files", R"({"session":"v1","transfer":"t1"})");
  EXPECT_EQ(text_of(r), "t1: Done");
  ASSERT_TRUE(wait_for(30000, [&] { return host_save.get() != 0; }));
  EXPECT_EQ(host_save.get(), 1);
  EXPECT_TRUE(read_file(host_folder / "to-host.bin") == up);

  // A file of the person at the host's console ("nobody" when the test runs as root) is copied there.
  const fs::path persons = dir.path / "persons";
  fs::create_directories(persons);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(persons.c_str(), 0755), 0);
  const fs::path down_path = persons / "to-agent.bin";
  const std::string down = write_file(down_path, 200 * 1024 + 3, 2);
  ASSERT_EQ(::chown(persons.c_str(), person, person), 0);
  ASSERT_EQ(::chown(down_path.c_str(), person, person), 0);
  TransferItemSpec spec{};
  spec.kind = 0;
  const std::string down_text = down_path.string();
  spec.path = down_text.c_str();
  spec.size = down.size();
  const uint32_t down_offer = ep_fx_set_items(hep, &spec, 1);
  ASSERT_NE(down_offer, 0u);
  ASSERT_EQ(ep_fx_announce(hep, down_offer, 1, "", 0, 0), 0);

  r = call("download_files", R"({"session":"v1","to":"back"})");
  const fs::path landed = home / "Downloads" / "Quilmar" / "Demo host" / "back";
  if (text_of(r).find("still going") != std::string::npos)
    r = call("download_files", R"({"session":"v1","transfer":"t2"})");
  EXPECT_EQ(text_of(r), "Saved 1 item(s) into " + landed.string());
  EXPECT_TRUE(read_file(landed / "to-agent.bin") == down);
  std::printf("the agent's upload landed in %s; its download in %s\n", (host_folder / "to-host.bin").c_str(),
              (landed / "to-agent.bin").c_str());
}
