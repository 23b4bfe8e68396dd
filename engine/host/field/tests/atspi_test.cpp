// The focused field and the inspection against a real GTK window through AT-SPI: an Xvfb, a private
// session bus with the accessibility bus launcher, and the window program, all started here. First
// the readers alone, then the host object answering a viewer's "agent", "field?" and "inspect?".
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "a11y_bus.h"
#include "control_viewer.h"
#include "direct_session.h"
#include "field_read.h"
#include "host_object.h"
#include "inspect_walk.h"
#include "korvex/host.h"
#include "quil/platform/desktop.h"
#include "xvfb.h"

#ifndef QUIL_FIELD_WINDOW
#error "the window program's path is given by the build"
#endif

namespace {

using namespace kvx::host;

struct Shared {
  quil::testing::Xvfb x;
  quil::testing::A11yBus bus;
  pid_t window = 0;
  std::string why;
};
Shared* g_shared = nullptr;

std::unique_ptr<UiaSession> atspi_session(const std::string& display) {
  auto s = std::make_unique<UiaSession>();
  s->client = quil::uia::open_atspi_client(display.c_str(), 500);
  s->timeout_ms = 500;
  s->clock = clock_now_us;
  return s->client ? std::move(s) : nullptr;
}

class OnAtspi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_shared = new Shared();
    g_shared->why = g_shared->x.start("1280x800x24");
    if (g_shared->why.empty()) g_shared->why = g_shared->bus.start(g_shared->x.display());
    if (g_shared->why.empty())
      g_shared->why = g_shared->bus.start_window({QUIL_FIELD_WINDOW}, &g_shared->window);
  }
  static void TearDownTestSuite() {
    delete g_shared;
    g_shared = nullptr;
  }
  void SetUp() override {
    if (!g_shared->why.empty()) {
      QUIL_COMPONENT_MISSING(g_shared->why);
    }
    desk_ = quil::desk::open_x11_desktop(g_shared->x.display().c_str());
    ASSERT_TRUE(desk_);
    session_ = atspi_session(g_shared->x.display());
    ASSERT_TRUE(session_) << "the accessibility bus answers";
  }
  // The window in front, once it has the focus (bounded).
  uint64_t front() {
    for (int i = 0; i < 100; ++i) {
      if (uint64_t w = desk_->focus_window()) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  std::unique_ptr<quil::desk::Desktop> desk_;
  std::unique_ptr<UiaSession> session_;
};

TEST_F(OnAtspi, FocusedEntryWithTextAndCaret) {
  const uint64_t w = front();
  ASSERT_NE(w, 0u);
  auto f = std::make_unique<FieldInfo>();
  // The window may need a moment to tell the bus that its entry has the focus.
  int r = 0;
  for (int i = 0; i < 40 && r != 1; ++i) {
    r = uia_read_focused_field(session_.get(), w, f.get());
    if (r != 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(r, 1);
  EXPECT_STREQ(f->kind, "edit");
  EXPECT_STREQ(f->name, "Name");
  EXPECT_STREQ(f->value, "Hello world");
  EXPECT_EQ(f->length, 11);
  EXPECT_EQ(f->caret, 5);
  EXPECT_EQ(f->selection, 0);
  EXPECT_EQ(f->offset, 0);
  EXPECT_EQ(f->flags, 0u);
}

TEST_F(OnAtspi, InspectionOfTheWindow) {
  const uint64_t w = front();
  ASSERT_NE(w, 0u);
  std::unique_ptr<InspectWalk> walk(inspect_walk_new());
  InspectTransform t;
  t.screen_w = 1280, t.screen_h = 800, t.pic_w = 1280, t.pic_h = 800;
  inspect_walk_init(walk.get(), t, nullptr, clock_now_us());
  ASSERT_EQ(uia_walk_front_window(session_.get(), w, walk.get()), 0);
  std::string reply(kInspectReplySize, '\0');
  reply.resize(inspect_format_reply(walk.get(), "1", "ok", "", "", reply.data(), reply.size()));
  auto has = [&](const std::string& kind, const std::string& flags, const std::string& name, const std::string& value) {
    return reply.find("\t" + kind + "\t" + flags + "\t") != std::string::npos &&
           reply.find("\t" + name + "\t" + value + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("edit", "focused", "Name", "Hello world")) << reply;
  EXPECT_TRUE(has("edit", "password", "Password", "")) << reply;
  EXPECT_TRUE(has("document", "-", "Notes", "first line\\nsecond line")) << reply;
  EXPECT_TRUE(has("checkbox", "checked", "Remember me", "")) << reply;
  EXPECT_TRUE(has("button", "-", "Send", "")) << reply;
  EXPECT_EQ(reply.find("hunter2"), std::string::npos);
  // Rectangles lie in the window's place on the screen (it was put at 40, 30).
  const size_t at = reply.find("\tSend\t");
  ASSERT_NE(at, std::string::npos);
  const size_t line = reply.rfind('\n', at) + 1;
  int depth, x0, y0, x1, y1;
  char kind[32], flags[64];
  ASSERT_EQ(std::sscanf(reply.c_str() + line, "%d\t%31s\t%63s\t%d,%d,%d,%d", &depth, kind, flags, &x0, &y0, &x1, &y1), 7);
  EXPECT_GE(x0, 40);
  EXPECT_GT(x1, x0);
  EXPECT_GT(y1, y0);
}

// ---- The host object serving a viewer

// The viewer: the control messages it gets, and the inspection trees.
struct Viewer : kvxtest::ControlViewer {
  std::vector<std::string> trees;
  bool open_viewer() {
    EndpointConfig cfg{};
    cfg.on_blob = [](void* u, uint32_t kind, const uint8_t* data, uint64_t len) {
      auto* s = static_cast<Viewer*>(static_cast<kvxtest::ControlViewer*>(u));
      if (kind != 6) return;
      std::lock_guard<std::mutex> l(s->m);
      s->trees.emplace_back(reinterpret_cast<const char*>(data), len);
      s->cv.notify_all();
    };
    return ControlViewer::open_viewer(cfg);
  }
  std::string wait_tree(int ms = 5000) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !trees.empty(); });
    return trees.empty() ? "" : trees.back();
  }
};

TEST_F(OnAtspi, HostAnswersFieldAndInspectionRequests) {
  ASSERT_NE(front(), 0u);
  auto dir = std::filesystem::temp_directory_path() / ("quil-field-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  HostConfig cfg{};
  cfg.data_dir = dir.c_str();
  cfg.computer_name = "test host";
  HostOptions opt;
  opt.display = g_shared->x.display();
  HostEngine* host = host_start_with(&cfg, nullptr, nullptr, nullptr, nullptr, opt);
  ASSERT_TRUE(host);
  Viewer viewer;
  ASSERT_TRUE(viewer.open_viewer());
  kvxtest::join_borrowed(viewer, host_endpoint(host));
  EXPECT_EQ(viewer.wait_prefix("mouse", ""), "free");

  sess_send_control(viewer.ep, "agent", "test agent");
  EXPECT_EQ(viewer.wait_prefix("agent-state", ""), "ok");
  // The field line: kind, flags, caret+selection, length, offset, name, value.
  EXPECT_EQ(viewer.wait_prefix("field", "edit"), "edit\t-\t5+0\t11\t0\tName\tHello world");
  sess_send_control(viewer.ep, "field?", "41");
  EXPECT_EQ(viewer.wait_prefix("field-done", "41"), "41\tedit\t-\t5+0\t11\t0\tName\tHello world");
  sess_send_control(viewer.ep, "inspect?", "42");
  const std::string tree = viewer.wait_tree();
  EXPECT_EQ(tree.rfind("42\tok\t1280x800\t", 0), 0u) << tree;
  EXPECT_NE(tree.find("\tQuilmar test window\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("\tName\tHello world\n"), std::string::npos) << tree;

  EXPECT_EQ(host_stop(host), 0);
  viewer.close();
  std::filesystem::remove_all(dir);
}

TEST_F(OnAtspi, AHungProgramTimesOut) {
  const uint64_t w = front();
  ASSERT_NE(w, 0u);
  ::kill(g_shared->window, SIGSTOP);
  std::unique_ptr<InspectWalk> walk(inspect_walk_new());
  InspectTransform t;
  t.screen_w = 1280, t.screen_h = 800, t.pic_w = 1280, t.pic_h = 800;
  inspect_walk_init(walk.get(), t, nullptr, clock_now_us());
  const auto start = std::chrono::steady_clock::now();
  const int r = uia_walk_front_window(session_.get(), w, walk.get());
  auto f = std::make_unique<FieldInfo>();
  const int fr = uia_read_focused_field(session_.get(), w, f.get());
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(g_shared->window, SIGCONT);
  EXPECT_NE(r, 0);
  EXPECT_EQ(fr, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(OnAtspi, ManyButtonsStopAtTheNodeLimit) {
  pid_t big = 0;
  ASSERT_EQ(g_shared->bus.start_window({QUIL_FIELD_WINDOW, "--buttons", "500", "--title", "Many"}, &big), "");
  uint64_t w = 0;
  quil::desk::FrontProgram fp;
  for (int i = 0; i < 100 && fp.title != "Many"; ++i) {
    fp = desk_->front_program();
    if (fp.title != "Many") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(fp.title, "Many");
  w = desk_->focus_window();
  std::unique_ptr<InspectWalk> walk(inspect_walk_new());
  InspectTransform t;
  t.screen_w = 1280, t.screen_h = 800, t.pic_w = 1280, t.pic_h = 800;
  // The first contact with a program loads what the bus keeps of it; the field thread has made it
  // long before an inspection comes.
  auto f = std::make_unique<FieldInfo>();
  uia_read_focused_field(session_.get(), w, f.get());
  // The walk's 300 ms count on the session's clock; held still here, so that only the node limit can
  // end the walk however slowly a loaded (or sanitized) run answers. The time limit has its own
  // tests over fixture trees.
  session_->clock = [] { return uint64_t{5'000'000'000}; };
  inspect_walk_init(walk.get(), t, nullptr, session_->clock());
  const auto start = std::chrono::steady_clock::now();
  const int r = uia_walk_front_window(session_.get(), w, walk.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(walk->limits & kLimitNodes) << walk->limits;
  EXPECT_EQ(walk->count, 300);
  std::printf("walked %d visits, %d listed in %lld ms\n", walk->visits, walk->count,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::kill(big, SIGTERM);
}

}  // namespace
