// The host object on an Xvfb of its own, with a viewer endpoint in a direct session: the viewer's
// input reaches a recording client, and the person at the host (a second XI2 master) pauses and
// stops the agent.
#include <gtest/gtest.h>
// clang-format off
#include "x11_person.h"
#include "x11_recorder.h"
// clang-format on

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "clip_announce.h"
#include "control_viewer.h"
#include "direct_session.h"
#include "clip_endpoint_link.h"
#include "console_user.h"
#include "dnd_window.h"
#include "in_ci.h"
#include "host_object.h"
#include "korvex/host.h"
#include "log_lines.h"
#include "quil/platform/desktop.h"
#include "staged_program.h"
#include "xvfb.h"

namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

std::atomic<uint64_t> g_skew{0};

// The drag helper a host running as root starts as the person at the console: a copy staged where
// that person may run it, as an installed program would be (the build folder may lie in a folder
// only root can enter). Staged once for all the tests.
const quil::testing::StagedProgram& staged_helper() {
  static const quil::testing::StagedProgram staged(TERVANE_HOST_PROGRAM, "tervane-host");
  return staged;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
uint64_t test_clock() { return clock_now_us() + g_skew.load(); }

// The viewer: an endpoint that records the control messages it gets and sends input.
struct Viewer : kvxtest::ControlViewer {
  void input(InputEvent e) { sess_queue_input(ep, &e); }
};

// The host's app: sessions it heard of.
struct App {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> sessions;
  std::vector<std::string> agents;
  bool wait_session(int up, int ms = 3000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms),
                       [&] { return !sessions.empty() && sessions.back() == up; });
  }
};

class HostOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIL_START_XVFB(x_);
    ASSERT_TRUE(rec_.open(x_.display(), 0, 0, 800, 600));
    dir_ = std::filesystem::temp_directory_path() / ("quil-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    HostConfig cfg{};
    cfg.data_dir = dir_.c_str();
    cfg.computer_name = "test host";
    cfg.app_version = "9.9";
    cfg.user = &app_;
    cfg.on_session = [](void* u, int up) {
      auto* a = static_cast<App*>(u);
      std::lock_guard<std::mutex> l(a->m);
      a->sessions.push_back(up);
      a->cv.notify_all();
    };
    cfg.on_agent_name = [](void* u, const char* name) {
      auto* a = static_cast<App*>(u);
      std::lock_guard<std::mutex> l(a->m);
      a->agents.emplace_back(name);
      return 0;
    };
    kvx::host::HostOptions opt;
    opt.display = x_.display();
    opt.clock = test_clock;
    ASSERT_TRUE(staged_helper().ok()) << staged_helper().error;
    opt.catcher_program = staged_helper().path.string();
    opt.simulated_pad_bus = sim_pad_;
    host_ = kvx::host::host_start_with(&cfg, nullptr, nullptr, nullptr, nullptr, opt);
    ASSERT_TRUE(host_);
    ASSERT_TRUE(viewer_.open_viewer());
    kvxtest::join_borrowed(viewer_, host_endpoint(host_));
    ASSERT_TRUE(app_.wait_session(1));
    ASSERT_TRUE(viewer_.wait_for("mouse", "free")) << "the capabilities came";
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_stop(host_), 0);
    }
    viewer_.close();
    std::filesystem::remove_all(dir_);
    g_skew = 0;
  }
  static InputEvent ev(int kind) {
    InputEvent e{};
    e.kind = kind;
    e.x = e.y = 0xFFFF;
    return e;
  }
  quil::testing::Xvfb x_;
  // Run as root, the host hands its drag helper to the person at the console.
  quil::testing::ConsoleUser console_{quil::testing::kNobody};
  quil::testing::XRecorder rec_;
  std::filesystem::path dir_;
  App app_;
  HostEngine* host_ = nullptr;
  Viewer viewer_;
  bool sim_pad_ = true;  // the gamepad bus tests choose
};

// A host left to choose its gamepad bus itself: none on this machine.
class HostWithoutPadBus : public HostOnXvfb {
 protected:
  HostWithoutPadBus() { sim_pad_ = false; }
};

TEST_F(HostOnXvfb, CapabilitiesAndPermissions) {
  for (auto& [n, v] : Sent{{"input", "on"}, {"clipboard", "on"}, {"fx-live", "1"}, {"version", "9.9"}, {"os", "linux"},
                           {"rumble-cap", "1"}, {"colours", "bt601"}})
    EXPECT_TRUE(viewer_.wait_for(n, v)) << n;
  host_set_input_allowed(host_, 0);
  EXPECT_TRUE(viewer_.wait_for("input", "off"));
  EXPECT_TRUE(viewer_.wait_for("fx-live", "0"));
}

// The worker's first half of a stop: only when idle it leaves a session up and the host running; the
// unconditional form stops the endpoint, and host_stop then finishes the job.
TEST_F(HostOnXvfb, StopThreadsOnlyWhenIdleSparesASession) {
  EXPECT_EQ(host_stop_threads(nullptr, 0), -1);
  EXPECT_EQ(host_stop_threads(host_, 1), 1);
  EXPECT_NE(sess_current_id(host_endpoint(host_)), 0u);
  host_set_input_allowed(host_, 0);
  EXPECT_TRUE(viewer_.wait_for("input", "off")) << "the host still serves its session";
  RequestEntry none[1];
  EXPECT_EQ(host_list_requests(host_, none, 1), 0);
  EXPECT_EQ(host_stop_threads(host_, 0), 0);
  EXPECT_EQ(sess_current_id(host_endpoint(host_)), 0u);
}

TEST_F(HostOnXvfb, ViewerInputReachesTheWindow) {
  auto key = [&](int usage, int pressed) {
    InputEvent e = ev(3);
    e.key = usage;
    e.pressed = pressed;
    viewer_.input(e);
  };
  key(4, 1);  // a
  key(4, 0);
  InputEvent c = ev(4);
  c.character = 0x1F600;
  viewer_.input(c);
  c.character = 0x110000;  // not a character: dropped
  viewer_.input(c);
  auto& got = rec_.wait_for(4);
  auto presses = rec_.of_type(KeyPress);
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].keysym, 0x61u);
  EXPECT_EQ(presses[1].keysym, 0x0101F600u);
  EXPECT_EQ(got.size(), 4u);

  // A press outside, then a private window appears under the pointer: the next press is dropped,
  // the release of the held button goes through.
  rec_.clear();
  InputEvent b = ev(1);
  b.x = 100;
  b.y = 100;
  b.button = 1;
  b.pressed = 1;
  viewer_.input(b);
  rec_.wait_for(2);
  rec_.make_window(50, 50, 200, 200, quil::desk::kPrivateWindowClass);
  b.button = 3;
  viewer_.input(b);
  b.button = 1;
  b.pressed = 0;
  viewer_.input(b);
  rec_.settle(500);
  auto bp = rec_.of_type(ButtonPress), br = rec_.of_type(ButtonRelease);
  ASSERT_EQ(bp.size(), 1u);
  EXPECT_EQ(bp[0].code, 1u);
  EXPECT_EQ(br.size(), 1u) << "the release of the held button went through";

  // Wheel with a point moves there first; without one it turns where the pointer is.
  rec_.clear();
  InputEvent w = ev(2);
  w.x = 400;
  w.y = 300;
  w.dy = 1;
  viewer_.input(w);
  w = ev(2);
  w.dx = 1;
  viewer_.input(w);
  rec_.wait_for(6);
  auto wp = rec_.of_type(ButtonPress);
  ASSERT_EQ(wp.size(), 2u);
  EXPECT_EQ(wp[0].code, 4u);
  EXPECT_EQ(wp[0].x, 400);
  EXPECT_EQ(wp[1].code, 7u);
  EXPECT_EQ(wp[1].x, 400);
}

// Files the viewer drags over the picture, on a host run as the service runs it (as root, with its drag
// helper a process of the person at the console, which cannot reach the worker's data objects): the
// helper grips them and the host presses the left button on the grip; the viewer's pointer carries the
// drag over a program, and its drop there hands the program the files, saved for the person with the
// viewer's bytes. Files dropped on the picture at once: pressed, jiggled and released in one go, onto
// the program under the point, with no report (kind 2).
TEST_F(HostOnXvfb, DraggedFilesAreGrippedHeldAndDroppedOnAProgram) {
  quil::testing::DndWindow program;
  const std::string why = program.start(QUIL_DND_WINDOW, x_.display(), {"--target", "400", "200"});
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  // The person's temporary folder, where what they paste or drop from the other computer is saved.
  const auto person_tmp = dir_ / "person-tmp";
  std::filesystem::create_directories(person_tmp);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(person_tmp.c_str(), quil::testing::kNobody, quil::testing::kNobody), 0);
  }
  ::chmod(person_tmp.c_str(), 0700);
  setenv("QUIL_USER_TEMP_DIR", person_tmp.c_str(), 1);
  const auto files = dir_ / "drag";
  std::filesystem::create_directories(files);
  std::ofstream(files / "a.txt") << "hello";
  // A helper that did not start fails the test at once, with the engine's reason.
  const auto log = dir_ / "engine.log";
  ASSERT_EQ(log_open(log.c_str()), 0);
  auto helper_failure = [&] { return quil::testing::drag_helper_failure(read_text(log)); };
  ep_set_fx_enabled(viewer_.ep, 1);
  kvx::clip::EndpointClipLink link(viewer_.ep);
  auto announce = [&](uint32_t kind, int32_t x, int32_t y) {
    uint32_t offer = 0;
    return kvx::clip::clip_announce_drag(link, {(files / "a.txt").string()}, kind, x, y, nullptr, nullptr, &offer);
  };
  Display* d = XOpenDisplay(x_.display().c_str());
  ASSERT_NE(d, nullptr);
  auto button_down = [&] { return quil::testing::left_button_down(d); };
  auto wait_until = [&](auto done, int ms) {
    for (int i = 0; i < ms / 20 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // Where the program says the drop went: the saved file, with the viewer's bytes and the person's.
  auto check_dropped = [&] {
    std::vector<std::string> lines;
    EXPECT_EQ(program.line_starting("dropped", lines, 20'000), "dropped 1");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind("uri ", 0), 0u) << lines[0];
    const auto paths = kvx::clip::clip_paths_of_uri_list(lines[0].substr(4));
    ASSERT_EQ(paths.size(), 1u);
    const std::filesystem::path saved = paths[0];
    EXPECT_EQ(saved.parent_path().parent_path(), person_tmp / "quilmar-clipboard");
    EXPECT_EQ(saved.filename(), "a.txt");
    EXPECT_EQ(read_text(saved), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, quil::testing::kNobody) << "saved as the person";
    }
  };

  // The picture's pixels are the screen's. Over the picture at (100, 120): the host presses on the grip.
  ASSERT_EQ(announce(4, 100, 120), 0);
  ASSERT_TRUE(wait_until([&] { return button_down() || !helper_failure().empty(); }, 10'000))
      << "the host pressed the button on the grip";
  ASSERT_EQ(helper_failure(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the helper's drag takes the pointer
  // The viewer's pointer carries the drag over the program; its release there is the drop.
  InputEvent m = ev(0);
  m.x = 550;
  m.y = 350;
  viewer_.input(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the program answers the drag's moves
  InputEvent up = ev(1);
  up.x = 550;
  up.y = 350;
  up.button = 1;
  up.pressed = 0;
  viewer_.input(up);
  check_dropped();
  EXPECT_TRUE(viewer_.wait_for("dropped", R"({"items":1,"size":5})", 10'000));
  EXPECT_FALSE(button_down());

  // Dropped on the picture at once, over the program: pressed, jiggled, released, and no report.
  ASSERT_EQ(announce(2, 600, 300), 0);
  check_dropped();
  EXPECT_TRUE(wait_until([&] { return !button_down(); }, 5'000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(viewer_.count("dropped", R"({"items":1,"size":5})"), 1);
  XCloseDisplay(d);
  unsetenv("QUIL_USER_TEMP_DIR");
}

TEST_F(HostOnXvfb, PersonPausesAndStopsTheAgent) {
  quil::testing::Person person;
  ASSERT_TRUE(person.open(x_));
  person.focus(rec_.window());
  person.move(300, 200);
  rec_.settle(300);  // the anchor is taken before the agent drives
  sess_send_control(viewer_.ep, "agent", "Bot");
  ASSERT_TRUE(viewer_.wait_for("agent-state", "ok"));
  // A resting hand: 1-2 pixels around the anchor.
  for (int dx : {1, -1, 2, 0}) person.move(300 + dx, 200);
  rec_.settle(400);
  EXPECT_EQ(viewer_.count("agent-state", "paused 5000"), 0);
  person.move(306, 200);
  EXPECT_TRUE(viewer_.wait_for("agent-state", "paused 5000"));
  rec_.settle(300);  // no more input in flight
  g_skew += 5'100'000;
  EXPECT_TRUE(viewer_.wait_for("agent-state", "resumed"));

  rec_.clear();
  const unsigned ctrl = 37, alt = 64, shift = 50, q = 24;
  for (unsigned k : {ctrl, alt, shift, q}) person.key(k, true);
  for (unsigned k : {q, shift, alt, ctrl}) person.key(k, false);
  EXPECT_TRUE(viewer_.wait_for("agent-state", "stopped"));
  EXPECT_TRUE(app_.wait_session(0)) << "the session ends";
  rec_.settle(300);
  for (auto& r : rec_.of_type(KeyPress)) EXPECT_NE(r.code, q) << "Q never reached the window";
  std::lock_guard<std::mutex> l(app_.m);
  EXPECT_EQ(app_.agents, (std::vector<std::string>{"Bot", ""}));
}

TEST(HostStart, RefusesBadCallbackRecords) {
  HostConfig cfg{};
  for (uint32_t slots : {0u, 5u}) {
    EngineCallbacks cbs{};
    cbs.size = sizeof cbs;
    cbs.slots = slots;
    EXPECT_EQ(host_start_default(&cfg, &cbs, nullptr, nullptr, nullptr), nullptr) << slots;
  }
  EngineCallbacks wrong{};
  wrong.size = 8;
  wrong.slots = 1;
  EXPECT_EQ(host_start_default(&cfg, &wrong, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(host_start_default(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(host_stop(nullptr), 0);
}

TEST(HostStart, NoSessionWithoutGuards) {
  // No window system to guard: the session is ended before the app hears of it.
  auto dir = std::filesystem::temp_directory_path() / ("quil-noguard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  App app;
  HostConfig cfg{};
  cfg.data_dir = dir.c_str();
  cfg.user = &app;
  cfg.on_session = [](void* u, int up) {
    auto* a = static_cast<App*>(u);
    std::lock_guard<std::mutex> l(a->m);
    a->sessions.push_back(up);
  };
  kvx::host::HostOptions opt;
  opt.display = ":4711";
  HostEngine* h = kvx::host::host_start_with(&cfg, nullptr, nullptr, nullptr, nullptr, opt);
  ASSERT_TRUE(h);
  Viewer v;
  ASSERT_TRUE(v.open_viewer());
  kvxtest::DirectEndpoint host_side;
  host_side.ep = host_endpoint(h);
  const kvxtest::TrafficKeys keys;
  host_side.up("127.0.0.1", v.port(), keys);
  host_side.ep = nullptr;
  EXPECT_EQ(sess_current_id(host_endpoint(h)), 0u);
  EXPECT_TRUE(app.sessions.empty());
  EXPECT_EQ(host_stop(h), 0);
  std::filesystem::remove_all(dir);
}

TEST(HostStart, StopFromItsOwnCallbackIsRefused) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  auto dir = std::filesystem::temp_directory_path() / ("quil-selfstop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Ctx {
    HostEngine* h = nullptr;
    int stop_result = 1;
  } ctx;
  HostConfig cfg{};
  cfg.data_dir = dir.c_str();
  cfg.user = &ctx;
  cfg.on_session = [](void* u, int up) {
    auto* c = static_cast<Ctx*>(u);
    if (up) c->stop_result = host_stop(c->h);
  };
  kvx::host::HostOptions opt;
  opt.display = x.display();
  ctx.h = kvx::host::host_start_with(&cfg, nullptr, nullptr, nullptr, nullptr, opt);
  ASSERT_TRUE(ctx.h);
  Viewer v;
  ASSERT_TRUE(v.open_viewer());
  kvxtest::DirectEndpoint host_side;
  host_side.ep = host_endpoint(ctx.h);
  const kvxtest::TrafficKeys keys;
  host_side.up("127.0.0.1", v.port(), keys);
  host_side.ep = nullptr;
  EXPECT_EQ(ctx.stop_result, -1);
  EXPECT_NE(sess_current_id(host_endpoint(ctx.h)), 0u) << "the host stays usable";
  EXPECT_EQ(host_stop(ctx.h), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST_F(HostOnXvfb, AgentLayoutRequestWithUsRuDe) {
  ASSERT_EQ(x_.run("setxkbmap -layout us,ru,de -option grp:win_space_toggle"), 0);
  sess_send_control(viewer_.ep, "agent", "Bot");
  ASSERT_TRUE(viewer_.wait_for("agent-state", "ok"));
  EXPECT_TRUE(viewer_.wait_for("layout-now", "en en,ru,de"));
  sess_send_control(viewer_.ep, "layout-set", "ru r1");
  EXPECT_TRUE(viewer_.wait_for("layout-done", "ru en,ru,de r1"));
  sess_send_control(viewer_.ep, "layout-set", "fr r2");
  EXPECT_TRUE(viewer_.wait_for("layout-done", "ru en,ru,de r2")) << "not installed: answered at once, unchanged";
  // Forbidding agents while one drives: "disabled", and the app hears that none drives.
  host_set_agent_allowed(host_, 0);
  EXPECT_TRUE(viewer_.wait_for("agent-state", "disabled"));
  std::lock_guard<std::mutex> l(app_.m);
  EXPECT_EQ(app_.agents, (std::vector<std::string>{"Bot", ""}));
}

}  // namespace

// The gamepad thread on the simulated bus the test chose: the driver is reported present, and a rumble the viewer
// keeps alive is reported every 100 ms with its token (motors at rest: no game set them).
// Without a bus the host says so, and never claims a driver for the viewer's pad.
TEST_F(HostWithoutPadBus, SaysItHasNoGamepadBus) {
  EXPECT_TRUE(viewer_.wait_for("pad", "none"));
  sess_send_control(viewer_.ep, "pad-on", "1");
  PadState s{};
  s.buttons = 0x1000;
  sess_queue_pad(viewer_.ep, &s);
  sess_send_control(viewer_.ep, "pad-install", "1");
  sess_send_control(viewer_.ep, "pad-kind", "ds4");
  sess_send_control(viewer_.ep, "rumble-on", "7");
  EXPECT_TRUE(viewer_.wait_for("rumble", "7 2 0 0 0")) << "the host went through its pad cycles";
  for (const char* v : {"xinput", "xinput-install", "installing"}) EXPECT_EQ(viewer_.count("pad", v), 0) << v;
  // Outside tests only an explicit setting chooses the simulated bus.
  ::unsetenv("QUIL_PAD_BUS");
  EXPECT_FALSE(kvx::host::host_options_from_env().simulated_pad_bus);
  ::setenv("QUIL_PAD_BUS", "simulated", 1);
  EXPECT_TRUE(kvx::host::host_options_from_env().simulated_pad_bus);
  ::unsetenv("QUIL_PAD_BUS");
}

TEST_F(HostOnXvfb, GamepadDriverAndRumbleReports) {
  EXPECT_TRUE(viewer_.wait_for("pad", "xinput"));
  sess_send_control(viewer_.ep, "pad-on", "1");
  PadState s{};
  s.buttons = 0x1000;
  sess_queue_pad(viewer_.ep, &s);
  sess_send_control(viewer_.ep, "rumble-on", "7");
  EXPECT_TRUE(viewer_.wait_for("rumble", "7 1 0 0 0"));
  EXPECT_TRUE(viewer_.wait_for("rumble", "7 2 0 0 0"));
  sess_send_control(viewer_.ep, "rumble-off", "7");
  sess_send_control(viewer_.ep, "pad-off", "1");
}
