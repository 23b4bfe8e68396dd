// The agent side's view operations on the engine's live views: a view is found by its id, a view
// without a picture answers none, an unknown id or a released engine answers the missing result.
#include "agent_host.h"
#include "agent_ops.h"

#include <gtest/gtest.h>

#include <korvex/viewer.h>

#include "quil/desktop/engine/views.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

struct AgentHostTest : ::testing::Test {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  std::shared_ptr<EngineAgentHost> host = std::make_shared<EngineAgentHost>(engine);
  std::string data = (dir.path / "viewer").string();
  ViewerEngine* viewer = nullptr;

  void SetUp() override {
    std::filesystem::create_directories(data);
    ViewerConfig cfg{};
    cfg.data_dir = data.c_str();
    viewer = view_start(&cfg);
    ASSERT_NE(viewer, nullptr);
    auto native = std::make_shared<NativeView>();
    native->view = viewer;
    engine.views.with([&](auto& live) { live.emplace("v1", native); });
  }
  void TearDown() override {
    engine.views.with([](auto& live) { live.clear(); });
    for (int i = 0; i < 100 && view_stop(viewer) != 0; ++i) {
    }
  }
};

TEST_F(AgentHostTest, AViewWithoutAPictureAndAnUnknownId) {
  for (const char* id : {"v1", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(host->screenshot(id, std::nullopt, 1366, false, 80));
    EXPECT_FALSE(host->frame_thumbnail(id, 192));
    EXPECT_FALSE(host->busy(id));
    EXPECT_FALSE(host->peer_text(id));
    // Neither a control nor the marks nor a text with a NUL reach a view that is not there, and
    // on the live view they are taken without a connection.
    host->send_control(id, "agent", "claude_code");
    host->send_control(id, "agent", std::string("a\0b", 3));
    host->send_control(id, "clip?", "");
    host->set_agent_marks(id, true, true);
    host->set_view_state(id, 1);
  }
  // An empty region or a side of 0 is no picture, before the view is asked.
  EXPECT_FALSE(host->screenshot("v1", agent::Region{5, 5, 5, 9}, 100, false, 0));
  EXPECT_FALSE(host->frame_thumbnail("v1", 0));
}

// The act side's operations: an unknown id has no view; the live view without a connection counts
// frames, answers input with "no room" (so the act side retries up to its deadline) and keeps status.
TEST_F(AgentHostTest, ActOperationsOnALiveViewAndAnUnknownId) {
  agent::InputEvent e;
  e.kind = 3;
  e.key = 4;
  e.down = true;
  EXPECT_EQ(host->send_input("nope", e), agent::InputAnswer::no_view);
  EXPECT_EQ(host->send_input("v1", e), agent::InputAnswer::queue_full);
  EXPECT_FALSE(host->frame_counters("nope"));
  EXPECT_EQ(host->frame_counters("v1"), 0u);
  EXPECT_FALSE(host->frame_mark("nope"));
  EXPECT_TRUE(host->frame_mark("v1"));
  EXPECT_TRUE(host->last_frame("v1"));
  EXPECT_FALSE(host->send_request("nope", "x"));
  EXPECT_FALSE(host->send_request("v1", std::string("a\0b", 3)));
  EXPECT_FALSE(host->region_thumbnail("v1", agent::Region{0, 0, 10, 10}, 2560));  // no picture yet
  EXPECT_FALSE(host->region_thumbnail("v1", agent::Region{0, 0, 10, 10}, 2561));
  EXPECT_FALSE(host->region_thumbnail("v1", agent::Region{5, 0, 5, 10}, 100));
  host->wake_view("v1");
  host->wake_view("nope");
}

TEST_F(AgentHostTest, FilesAndClipboardWithoutAConnection) {
  // A live view that was never connected has an empty clipboard record and takes nothing.
  auto st = host->view_status("v1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, 0);
  EXPECT_EQ(st->text, "");
  EXPECT_FALSE(host->view_status("nope"));
  EXPECT_FALSE(host->send_request("v1", std::string("a\0b", 3)));
  const std::vector<std::string> paths{(dir.path / "data").string()};
  EXPECT_FALSE(host->offer_files("nope", paths, false, std::nullopt));
  EXPECT_FALSE(host->offer_files("v1", {}, false, std::nullopt));
  EXPECT_FALSE(host->save_files("nope", 3, dir.path));
  host->cancel_offer("nope", 3);
  host->cancel_save("nope", 3);
  const std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(host->rescale_picture(junk, 512, 80));
}

TEST_F(AgentHostTest, AfterReleaseNoViewIsFound) {
  host->release();
  EXPECT_FALSE(host->busy("v1"));
  EXPECT_FALSE(host->peer_text("v1"));
  host->send_control("v1", "agent", "");
  host->set_agent_marks("v1", false, false);
}

// The views' events of the agent side's keys reach its hook with the view's id; a view without a
// hook drops them.
TEST(ViewEventsHook, EveryEventOfTheViewWithItsId) {
  std::vector<std::string> seen;
  ViewContext c;
  c.view_id = "v7";
  native_on_view_event(&c, "size", "1920x1080");  // no hook yet
  c.app.view_events = [&](std::string_view view, std::string_view kind, std::string_view payload) {
    seen.push_back(std::string(view) + " " + std::string(kind) + " " + std::string(payload));
  };
  native_on_view_event(&c, "size", "1920x1080");
  native_on_view_event(&c, "agent-state", nullptr);
  native_on_view_event(&c, nullptr, "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"v7 size 1920x1080", "v7 agent-state "}));
}

// Every operation on a label the views table does not hold answers its missing result.
TEST_F(AgentHostTest, AnUnknownLabelGivesEveryMissingResult) {
  const std::string_view u = "unknown";
  EXPECT_FALSE(agent_host_screenshot(engine, u, std::nullopt, 0, false, 0));
  EXPECT_FALSE(agent_host_frame_thumbnail(engine, u, 64));
  EXPECT_FALSE(agent_host_region_thumbnail(engine, u, AgentRegion{0, 0, 10, 10}, 64));
  EXPECT_FALSE(agent_host_frame_counters(engine, u));
  EXPECT_EQ(agent_host_send_input(engine, u, InputEvent{}), 3);
  EXPECT_FALSE(agent_host_last_frame(engine, u));
  EXPECT_FALSE(agent_host_frame_mark(engine, u));
  EXPECT_FALSE(agent_host_view_status(engine, u));
  EXPECT_FALSE(agent_host_send_request(engine, u, "inspect?"));
  EXPECT_FALSE(agent_host_busy(engine, u));
  EXPECT_FALSE(agent_host_peer_text(engine, u));
  EXPECT_FALSE(agent_host_offer_files(engine, u, {dir.path}, 0, std::nullopt));
  EXPECT_FALSE(agent_host_save_files(engine, u, 1, dir.path));
  agent_host_send_control(engine, u, "agent", "x");
  agent_host_wake_view(engine, u);
  agent_host_set_agent_marks(engine, u, true, true);
  agent_host_set_view_state(engine, u, 1);
  agent_host_cancel_offer(engine, u, 1);
  agent_host_cancel_save(engine, u, 1);
  EXPECT_EQ(engine.views.with([](auto& live) { return live.size(); }), 1u);
}

// Region thumbnails: the arguments are checked before any view is looked up; a rectangle that
// passes reaches the viewer, which has no frame yet here.
TEST_F(AgentHostTest, RegionThumbnailArguments) {
  struct Case {
    AgentRegion r;
    uint32_t side;
  };
  const Case refused[] = {{{0, 0, 10, 10}, 0},        {{0, 0, 10, 10}, 2561}, {{-1, 0, 10, 10}, 64},
                          {{5, 0, 5, 10}, 64},        {{0, 5, 10, 5}, 64},    {{0, 0, INT32_MIN, 10}, 64},
                          {{INT32_MAX, 0, -1, 10}, 64}};
  for (const Case& k : refused) EXPECT_FALSE(agent_host_region_thumbnail(engine, "v1", k.r, k.side));
  EXPECT_FALSE(agent_host_region_thumbnail(engine, "v1", AgentRegion{0, 0, 10, 10}, 2560));
}

TEST_F(AgentHostTest, InputBeforeTheSessionIsUpIsNotNowAndTheViewStateIsStoredWhenItChanges) {
  EXPECT_EQ(agent_host_send_input(engine, "v1", InputEvent{}), 1);
  EXPECT_FALSE(agent_host_send_request(engine, "v1", std::string("a\0b", 3)));
  EXPECT_FALSE(agent_host_rescale_picture(std::vector<uint8_t>{1, 2, 3}, 64, 80));
  auto context = std::make_unique<ViewContext>();
  ViewContext* c = context.get();
  std::vector<bool> lane;  // what the view's live lane heard: changes only
  c->lane_agent = [&](bool on) { lane.push_back(on); };
  engine.views.with([&](auto& live) { live.at("v1")->context = std::move(context); });
  agent_host_set_view_state(engine, "v1", 1);
  EXPECT_EQ(c->lane_flag.load(), 1);
  agent_host_set_view_state(engine, "v1", 1);
  EXPECT_EQ(c->lane_flag.load(), 1);
  agent_host_set_view_state(engine, "v1", 2);
  agent_host_set_view_state(engine, "v1", 0);
  EXPECT_EQ(c->lane_flag.load(), 0);
  EXPECT_EQ(lane, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace quil::desktop
