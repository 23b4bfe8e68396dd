// The agent side's view operations on the engine's live views: a view is found by its id, a view
// without a picture answers none, an unknown id or a released engine answers the missing result.
#include "agent_host.h"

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

// The views' events reach the agent side's hook with the view's id, whatever their kind; a view
// without a hook drops them.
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

}  // namespace
}  // namespace quil::desktop
