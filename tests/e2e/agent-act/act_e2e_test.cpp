// An agent's act batch on a real remote screen (first through the desktop's agent host directly, then
// as an AI client meets it: quilmar-cli opens a session with the user's consent and gets the first
// screenshot, then acts through the same bridge): the rendezvous program on loopback, an engine host
// capturing one Xvfb that shows a GTK window with a button and a text field, and the desktop engine
// on a second Xvfb holding the view. The desktop's agent host over that engine takes a screenshot,
// clicks the button, clicks into the field and types; the window reports the click and the text, and
// the batch's records and closing screenshot show where the screen changed. The closing screenshot
// is saved beside the test as act_e2e_result.jpg (and the screen as act_e2e_result.jpg.png).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "a11y_bus.h"
#include "agent_host.h"
#include "client_fixture.h"
#include "command_output.h"
#include "connect_fixture.h"
#include "engine_fixture.h"
#include "eventually.h"
#include "quil/agent/act.h"
#include "quil/agent/engine.h"
#include "quil/agent/server.h"
#include "quil/base/base64.h"
#include "quil/base/json/read.h"
#include "quil/base/json/write.h"
#include "quil/bridge/connect.h"
#include "quil/platform/private_dir.h"
#include "temp_dir.h"
#include "rendezvous_program.h"
#include "xvfb.h"

// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using quil::testing::eventually;

constexpr const char* kPassword = "an agent at the keyboard";

// The GTK window as a child with its standard output read line by line.
class Window_ {
public:
  // `a11y`: the window joins the accessibility bus of this process's session bus.
  std::string start(const std::string& display, bool a11y = false) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return "no pipes";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "NO_AT_BRIDGE=", 13) != 0 &&
          std::strncmp(*e, "GTK_A11Y=", 9) != 0)
        env_s.emplace_back(*e);
    env_s.push_back("DISPLAY=" + display);
    env_s.push_back(a11y ? "GTK_A11Y=atspi" : "GTK_A11Y=none");
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUIL_ACT_WINDOW), nullptr};
    const int r = posix_spawn(&pid_, QUIL_ACT_WINDOW, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (r != 0) {
      ::close(out[0]);
      return "the window program did not start";
    }
    reader_ = std::thread([this, fd = out[0]] {
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard l(m_);
        lines_.push_back(line);
        line.clear();
      }
      ::close(fd);
    });
    return "";
  }
  ~Window_() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      (void)quil::testing::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, 2000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool said(const std::string& line) {
    std::lock_guard l(m_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }

private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

class AgentAct : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    QUIL_START_XVFB(host_x, "640x480x24");
    QUIL_START_XVFB(view_x, "800x600x24");
    if (with_a11y()) {
      const std::string why = bus.start(host_x.display());
      if (!why.empty()) {
        QUIL_COMPONENT_MISSING(why);
        return;
      }
    }
    ASSERT_EQ(window.start(host_x.display(), with_a11y()), "");
    ASSERT_TRUE(eventually([&] { return window.said("ready"); }, 20000)) << "the test window did not come up";
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
    ::setenv("DISPLAY", host_x.display().c_str(), 1);
    host = std::make_unique<test::PasswordHost>(rv.port(), host_dir.path.string(), kPassword);
    ASSERT_NE(host->address, 0u) << "the host did not register";
    ::setenv("DISPLAY", view_x.display().c_str(), 1);
    dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(dpy);
    main_window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0x303030);
    XMapWindow(dpy, main_window);
    XSync(dpy, False);
    side = std::make_unique<test::ViewerSide>(f.app, main_window);
  }
  void TearDown() override {
    agent_host.reset();
    side.reset();
    host.reset();
    if (dpy) XCloseDisplay(dpy);
    ::unsetenv("TERVANE_RV");
  }

  // Connects the view to the host and places it over the whole picture; the view's id, or why not.
  tl::expected<std::string, std::string> connect_view(const char* attempt_id, test::States* states = nullptr) {
    ConnectArgs a;
    a.attempt_id = attempt_id;
    a.address = std::to_string(host->address);
    a.password = SecretBytes(kPassword, std::strlen(kPassword));
    if (states) a.on_state = states->sink();
    auto fut = side->connect(std::make_shared<test::StandInAccount>(), std::move(a));
    if (fut.wait_for(30s) != std::future_status::ready) return tl::unexpected(std::string("no answer in 30 s"));
    auto id = fut.get();
    if (!id) return tl::unexpected(::testing::PrintToString(id.error()));
    if (!native_place_view(side->engine, *id, records::Rect{0, 0, 640, 480, {0, 0, 0, 0}}))
      return tl::unexpected(std::string("the view was not placed"));
    side->ui->drain();
    return std::string(*id);
  }

  // The window's field is read through AT-SPI: a private session bus with the accessibility bus.
  virtual bool with_a11y() const { return false; }

  quil_e2e::RendezvousProgram rv;
  quil::testing::Xvfb host_x, view_x;
  quil::testing::A11yBus bus;
  quil::testing::TempDir host_dir;
  Window_ window;
  std::unique_ptr<test::PasswordHost> host;
  test::EngineFixture f;
  std::unique_ptr<test::ViewerSide> side;
  std::shared_ptr<EngineAgentHost> agent_host;
  Display* dpy = nullptr;
  ::Window main_window = 0;
};

// The reply as the agent reads it: written out and read back (parts of it are written as text
// beforehand, the inspect listing's elements among them).
json::Value batch(agent::ActContext& ctx, const std::string& actions) {
  auto v = json::parse(R"({"session":"s","actions":)" + actions + "}");
  EXPECT_TRUE(v.has_value());
  const std::string text = json::compact_text(agent::act_run_actions(*agent::act_args_parse(*v), ctx));
  auto back = json::parse(text);
  EXPECT_TRUE(back.has_value()) << text;
  return back ? std::move(*back) : json::Value();
}

// The same screen with the window on the accessibility bus and two keyboard layouts (us, ru): the
// agent types into the GTK entry by keys and by paste, each typing checked against the field the host
// reads back, switches the layout and back, lists the window's elements and clicks one by number.
// It runs first: the accessibility library of this process finds its bus once, at its first use.
class AgentTyping : public AgentAct {
protected:
  bool with_a11y() const override { return true; }
};

std::string record_text(const json::Value& r, size_t i, const char* key) {
  const json::Value* v = r.find("structuredContent")->find("results")->as_array().at(i).find(key);
  return v && v->is_string() ? v->as_string() : v && v->is_bool() ? (v->as_bool() ? "true" : "false") : "<none>";
}

TEST_F(AgentTyping, TypesByKeysAndPasteReadsTheFieldInspectsAndSwitchesLayouts) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(host_x.run("setxkbmap -layout us,ru"), 0);
  agent_host = std::make_shared<EngineAgentHost>(side->engine);
  auto registry = std::make_shared<agent::SessionRegistry>(agent_host, nullptr);
  // The view's reports (field, tree, layouts, agent state) reach the session as in the desktop.
  auto queue = std::make_shared<agent::ViewEventQueue>();
  auto worker = agent::view_worker_start(queue, registry, {});
  ASSERT_TRUE(worker) << worker.error();
  side->engine.app.view_events = [queue, registry](std::string_view view, std::string_view kind,
                                                   std::string_view payload) {
    agent::mcp_queue_view_event(*queue, *registry, std::string(view), std::string(kind), std::string(payload));
  };
  struct Stop {
    std::shared_ptr<agent::ViewEventQueue> q;
    std::thread& t;
    ~Stop() {
      q->close();
      if (t.joinable()) t.join();
    }
  } stop{queue, *worker};
  host->allow_agents();
  auto id = connect_view("e2e0a9e7-2222-4333-8444-555555555555");
  ASSERT_TRUE(id) << id.error();

  auto s = registry->create(agent::SessionInit{*id, "pc", "Host", "linux", "e2e", "/e2e", 1});
  registry->add(s);
  // The agent's hello, repeated until the host answers (the first may come before it listens).
  ASSERT_TRUE(eventually([&] {
    agent_host->send_control(*id, "agent", "e2e");
    std::lock_guard lock(s->info_m);
    return s->agent_state == "ok";
  }, 10000)) << "the host did not take the agent";

  std::lock_guard act(s->act_m);
  agent::ActContext ctx{*agent_host, *s, s->act};
  json::Value r;
  // What the agent was told, kept beside the closing screenshot for the demo.
  std::string told;
  auto keep = [&](const json::Value& result) {
    for (const json::Value& item : result.find("content")->as_array())
      if (item.find("type")->as_string() == "text") told += item.find("text")->as_string() + "\n";
  };
  ASSERT_TRUE(eventually([&] {
    r = batch(ctx, R"([{"action":"screenshot"}])");
    return !r.find("isError")->as_bool();
  }, 20000)) << json::compact_text(r);
  r = batch(ctx, R"([{"action":"left_click","coordinate":[190,220]}])");
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  ASSERT_TRUE(eventually([&] { return s->reports.field_supported(); }, 10000)) << "the host reports no field";

  // By keys: the field reads it back.
  r = batch(ctx, R"([{"action":"type","text":"Hello","method":"keys"}])");
  keep(r);
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(record_text(r, 0, "method"), "keys");
  EXPECT_EQ(record_text(r, 0, "checked"), "true") << json::compact_text(r);
  EXPECT_TRUE(eventually([&] { return window.said("typed: Hello"); }, 5000)) << ::testing::PrintToString(window.lines());

  // By paste through the remote clipboard, added at the caret.
  r = batch(ctx, R"([{"action":"type","text":" world","method":"paste","append":true}])");
  keep(r);
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(record_text(r, 0, "method"), "paste") << json::compact_text(r);
  EXPECT_EQ(record_text(r, 0, "checked"), "true") << json::compact_text(r);
  EXPECT_TRUE(eventually([&] { return window.said("typed: Hello world"); }, 5000))
      << ::testing::PrintToString(window.lines());

  // The layouts there: switch to the second group, then type by keys, which goes through English
  // and back.
  r = batch(ctx, R"([{"action":"layout"}])");
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(record_text(r, 0, "layout"), "en");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")->find("results")->as_array()[0].find("layouts")),
            R"(["en","ru"])");
  r = batch(ctx, R"([{"action":"layout","language":"ru"}])");
  keep(r);
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(record_text(r, 0, "layout"), "ru");
  r = batch(ctx, R"([{"action":"type","text":"!","method":"keys","append":true}])");
  keep(r);
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(record_text(r, 0, "checked"), "true") << json::compact_text(r);
  EXPECT_TRUE(eventually([&] { return window.said("typed: Hello world!"); }, 5000))
      << ::testing::PrintToString(window.lines());
  EXPECT_TRUE(eventually([&] {
    auto now = s->reports.layout_now();
    return now && now->now == "ru";
  }, 5000)) << "the layout went back";

  // After input of the call the closing line asks the host for the field afresh: the caret the key
  // moved shows at once. The report the session kept stands in here as an outdated one, and shows only
  // after a call without input.
  agent::FieldReport outdated;
  outdated.role = "edit";
  outdated.value = "outdated";
  ctx.field = [&] { return std::optional<agent::FieldReport>(outdated); };
  const auto field_of = [](const json::Value& result) {
    const json::Value* front = result.find("structuredContent")->find("front");
    const json::Value* field = front && front->is_object() ? front->find("field") : nullptr;
    return field ? json::compact_text(*field->find("value")) + " " + json::compact_text(*field->find("selection"))
                 : std::string("<none>");
  };
  r = batch(ctx, R"([{"action":"key","text":"Home"}])");
  keep(r);
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(field_of(r), R"("Hello world!" [0,0])") << json::compact_text(r);
  r = batch(ctx, R"([{"action":"wait","duration":0}])");
  EXPECT_EQ(field_of(r), R"("outdated" null)") << json::compact_text(r);
  ctx.field = nullptr;

  // The window's elements, and a click on the button by its number.
  r = batch(ctx, R"([{"action":"inspect"}])");
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  const json::Value& rec = r.find("structuredContent")->find("results")->as_array()[0];
  std::optional<uint64_t> button;
  bool entry = false;
  for (const json::Value& e : rec.find("elements")->as_array()) {
    const json::Value* name = e.find("name");
    const json::Value* value = e.find("value");
    if (name && name->as_string() == "Press me") button = e.find("ref")->as_u64();
    if (value && value->as_string() == "Hello world!") entry = true;
  }
  keep(r);
  EXPECT_TRUE(entry) << told;
  ASSERT_TRUE(button) << told;
  std::ofstream(std::string(QUIL_ACT_SHOT) + ".typing.txt") << told;
  r = batch(ctx, R"([{"action":"left_click","ref":)" + std::to_string(*button) + "}]");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_TRUE(eventually([&] { return window.said("clicked"); }, 5000)) << ::testing::PrintToString(window.lines());
  side->engine.app.view_events = nullptr;
  (void)views_close_wait(side->engine, *id, std::nullopt, nullptr);
}

TEST_F(AgentAct, ClicksAButtonAndTypesIntoAField) {
  if (IsSkipped() || HasFatalFailure()) return;
  test::States states;
  auto id = connect_view("e2e0a9e5-2222-4333-8444-555555555555", &states);
  ASSERT_TRUE(id) << id.error();

  agent_host = std::make_shared<EngineAgentHost>(side->engine);
  agent::SessionRegistry registry(agent_host, nullptr);
  auto s = registry.create(agent::SessionInit{*id, "pc", "Host", "linux", "e2e", "/e2e", 1});
  registry.add(s);
  std::lock_guard act(s->act_m);
  agent::ActContext ctx{*agent_host, *s, s->act};

  // The first screenshot once the picture is there: the whole 640x480 screen, 1:1.
  json::Value first;
  ASSERT_TRUE(eventually([&] {
    first = batch(ctx, R"([{"action":"screenshot"}])");
    return !first.find("isError")->as_bool();
  }, 20000)) << json::compact_text(first);
  EXPECT_EQ(json::compact_text(*first.find("structuredContent")->find("screen")),
            R"({"image":[640,480],"picture":[640,480]})");

  // The button, then the field, then the text.
  auto r = batch(ctx, R"([{"action":"left_click","coordinate":[140,70]},
                          {"action":"left_click","coordinate":[190,220]},
                          {"action":"type","text":"hello"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_TRUE(eventually([&] { return window.said("clicked"); }, 5000)) << ::testing::PrintToString(window.lines());
  EXPECT_TRUE(eventually([&] { return window.said("typed: hello"); }, 5000))
      << ::testing::PrintToString(window.lines());
  const auto& res = r.find("structuredContent")->find("results")->as_array();
  ASSERT_EQ(res.size(), 3u);
  // The button's label changed around it; the typed text shows inside the field.
  EXPECT_TRUE(res[0].find("changed")->as_bool()) << json::compact_text(res[0]);
  EXPECT_TRUE(res[2].find("changed")->as_bool()) << json::compact_text(res[2]);
  if (const json::Value* region = res[2].find("region")) {
    const auto& b = region->as_array();
    EXPECT_LT(b[0].as_u64(), 340u);
    EXPECT_GT(b[2].as_u64(), 40u);
    EXPECT_LT(b[1].as_u64(), 240u);
    EXPECT_GT(b[3].as_u64(), 200u);
  } else {
    ADD_FAILURE() << "no region: " << json::compact_text(res[2]);
  }
  // The closing screenshot goes with the answer; it is kept for a look.
  const json::Value* image = nullptr;
  for (const json::Value& item : r.find("content")->as_array())
    if (item.find("type")->as_string() == "image") image = &item;
  ASSERT_TRUE(image) << json::compact_text(r);
  auto jpeg = base64_decode(image->find("data")->as_string());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  std::ofstream(QUIL_ACT_SHOT, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                       std::streamsize(jpeg->size()));
  // The same screen as PNG, for a person to look at.
  if (auto png = agent_host->screenshot(*id, std::nullopt, 0, false, 0))
    std::ofstream(std::string(QUIL_ACT_SHOT) + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->bytes.data()), std::streamsize(png->bytes.size()));
  (void)views_close_wait(side->engine, *id, std::nullopt, nullptr);
}

// The front end as the agent server meets it: approves the client, and answers an open request by
// connecting the view to the host (on a thread of its own, as the front end's tab would).
struct ScriptedFrontEnd final : agent::AgentUiEvents {
  std::function<void(uint64_t request)> open;
  std::weak_ptr<agent::AgentService> service;
  std::vector<std::thread> work;
  std::atomic<int> opens{0};
  ~ScriptedFrontEnd() override {
    for (auto& t : work) t.join();
  }
  void approve_request(const std::string& id, const std::string&, const std::string&, const std::string&) override {
    if (auto s = service.lock()) s->answer_approval(id, agent::Answer::always);
  }
  void status_changed() override {}
  void open_request(uint64_t request, const std::string&, const std::string&) override {
    ++opens;
    work.emplace_back([this, request] { open(request); });
  }
  void session_state(const std::string&, const std::optional<std::string>&, const std::string&) override {}
  void session_active(const std::string&, const std::string&, const std::optional<std::string>& action) override {
    std::lock_guard lock(m);
    actives.push_back(action.value_or("-"));
  }
  void close_tab(const std::string&) override {}
  std::vector<std::string> active_events() {
    std::lock_guard lock(m);
    return actives;
  }
  std::mutex m;
  std::vector<std::string> actives;  // the action of each "mcp-session" active after an act call
};

TEST_F(AgentAct, AnAgentThroughTheBridgeOpensASessionAndActs) {
  if (IsSkipped() || HasFatalFailure()) return;
  host->allow_agents();
  quil::testing::TempDir dir;
  const auto data = dir.path / "data", sock = dir.path / "run" / "agent.sock", marker = dir.path / "run" / "marker";
  ASSERT_TRUE(files::ensure_private_dir(data));
  ASSERT_TRUE(files::ensure_private_dir(dir.path / "run"));
  agent_host = std::make_shared<EngineAgentHost>(side->engine);
  auto ui = std::make_shared<ScriptedFrontEnd>();
  std::string view_id;
  ui->open = [&](uint64_t request) {
    ConnectArgs a;
    a.attempt_id = "e2e0a9e6-2222-4333-8444-555555555555";
    a.address = std::to_string(host->address);
    a.password = SecretBytes(kPassword, std::strlen(kPassword));
    auto fut = side->connect(std::make_shared<test::StandInAccount>(), std::move(a));
    if (fut.wait_for(30s) != std::future_status::ready) return;
    auto id = fut.get();
    auto s = ui->service.lock();
    if (!s) return;
    if (!id) {
      s->open_result(request, agent::open_result::Failed{"offline"});
      return;
    }
    (void)native_place_view(side->engine, *id, records::Rect{0, 0, 640, 480, {0, 0, 0, 0}});
    view_id = *id;
    s->open_result(request, agent::open_result::Session{*id, false});
  };
  agent::McpState mcp;
  mcp.pipe_path = sock;
  agent::AppShell shell;
  shell.app_data = data;
  shell.home = dir.path;
  shell.log_dir = dir.path / "logs";
  shell.version = std::string(bridge::kBridgeVersion);
  shell.host = agent_host;
  shell.ui = ui;
  shell.marker = data / "run.marker";
  agent::mcp_setup(mcp, shell);
  auto service = mcp.service();
  ASSERT_TRUE(service);
  ui->service = service;
  // The host's reports of the view (its agent state above all) reach the agent server.
  side->engine.app.view_events = [service](std::string_view view, std::string_view kind, std::string_view payload) {
    service->view_event(std::string(view), std::string(kind), std::string(payload));
  };
  if (!service->policy().enabled) service->set_enabled(true);
  const std::string computer = std::to_string(host->address);
  service->set_access(computer, true);
  service->set_catalog({agent::CatalogEntry{computer, "Test host", "linux"}});
  agent::pipe_server_start(mcp);
  ASSERT_TRUE(mcp.server_running());
  agent::pipe_write_marker(marker);

  const std::string env = "TMPDIR=" + dir.path.string() + " QUILMAR_MCP_SOCKET=" + sock.string() +
                          " QUILMAR_MCP_MARKER=" + marker.string() + " ";
  auto opened = json::parse(quil::testing::command_output(env + QUIL_CLI + " open_session '{\"computer\":\"Test host\"}'"));
  ASSERT_TRUE(opened) << "no JSON from quilmar-cli";
  ASSERT_FALSE(opened->find("isError")->as_bool()) << json::compact_text(*opened);
  EXPECT_EQ(ui->opens.load(), 1);
  const json::Value& sc = *opened->find("structuredContent");
  EXPECT_EQ(sc.find("session")->as_string(), view_id);
  EXPECT_EQ(json::compact_text(*sc.find("screen")), R"({"height":480,"width":640})");
  const auto& items = opened->find("content")->as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].find("text")->as_string().starts_with("Connected to Test host")) << json::compact_text(items[0]);
  // The bridge saved the first screenshot as a file.
  ASSERT_EQ(items[1].find("type")->as_string(), "image_file");
  EXPECT_TRUE(std::filesystem::file_size(items[1].find("path")->as_string()) > 1000);

  // Through the same bridge: click the button and type into the field.
  const std::string act = R"({"session":")" + view_id +
                          R"(","actions":[{"action":"left_click","coordinate":[140,70]},)"
                          R"({"action":"left_click","coordinate":[190,220]},)"
                          R"({"action":"type","text":"agent","action_summary":"Types a word"}]})";
  auto acted = json::parse(quil::testing::command_output(env + QUIL_CLI + " act '" + act + "'"));
  ASSERT_TRUE(acted) << "no JSON from quilmar-cli";
  EXPECT_FALSE(acted->find("isError")->as_bool()) << json::compact_text(*acted);
  EXPECT_TRUE(eventually([&] { return window.said("clicked"); }, 5000)) << ::testing::PrintToString(window.lines());
  EXPECT_TRUE(eventually([&] { return window.said("typed: agent"); }, 5000))
      << ::testing::PrintToString(window.lines());
  // Every click and key stays in the journal for the person, the typed text masked; the front end
  // was told what the agent did last.
  const auto records = service->journal().read_recent(10);
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].find("result")->as_string(), "ok") << json::compact_text(records[i]);
    EXPECT_EQ(records[i].find("session")->as_string(), view_id);
  }
  EXPECT_EQ(json::compact_text(*records[1].find("args")), R"({"action":"left_click","coordinate":[190,220]})");
  EXPECT_EQ(json::compact_text(*records[2].find("args")),
            R"({"action":"type","action_summary":"Types a word","text":"•••"})");
  EXPECT_EQ(records[2].find("summary")->as_string(), "Types a word");
  EXPECT_EQ(ui->active_events(), (std::vector<std::string>{"Types a word"}));

  agent::pipe_server_stop(mcp);
  agent::server_tasks_wait_idle();
  (void)views_close_wait(side->engine, view_id, std::nullopt, nullptr);
}

}  // namespace
}  // namespace quil::desktop
