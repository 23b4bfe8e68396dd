#include "quil/agent/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"

namespace quil::agent {
namespace {

using namespace quil::agent::testing;

struct Events : Fixture {
  ViewEventQueue queue;
  std::vector<std::string> replies_seen;
  ViewReplies replies{
      [this](const std::string& s, json::Value v) { replies_seen.push_back("transfer " + s + " " + json::compact_text(v)); },
      [this](const std::string& s, std::string t) { replies_seen.push_back("tree " + s + " " + t); },
      [this](const std::string& s, std::string t, bool done) {
        replies_seen.push_back(std::string(done ? "field-done " : "field ") + s + " " + t);
      },
      [this](const std::string& s, std::string t, bool done) {
        replies_seen.push_back(std::string(done ? "layout-done " : "layout-now ") + s + " " + t);
      }};
  void send(const std::string& session, const std::string& word, const std::string& text) {
    mcp_queue_view_event(queue, reg, session, word, text);
    drain();
  }
  void drain() {
    while (queue.size() > 0) view_worker_round(reg, queue, replies, *queue.pop_wait());
  }
  Hold hold(const AgentSession& s) {
    std::lock_guard lock(s.state_m);
    return s.hold.hold;
  }
};

TEST(ViewEvents, SizeTable) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  const Case cases[] = {{"1920x1080", std::pair{1920u, 1080u}},
                        {"+1920x+1080", std::pair{1920u, 1080u}},
                        {"x1080", {}},
                        {"1920x", {}},
                        {"1920*1080", {}},
                        {"-1x5", {}},
                        {"4294967296x1", {}},
                        {"4294967295x1", std::pair{4294967295u, 1u}},
                        {"1920X1080", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Events f;
    auto s = f.open("s");
    f.send("s", "size", c.text);
    std::lock_guard lock(s->info_m);
    EXPECT_EQ(s->screen_size, c.want);
  }
}

TEST(ViewEvents, RecordsAndReplies) {
  Events f;
  auto s = f.open("s");
  f.send("s", "front", "Notepad\tnotes.txt - Notepad");
  f.send("s", "clipboard", "off");
  EXPECT_TRUE(s->clipboard_off);
  for (const char* on : {"on", "", "OFF"}) {
    f.send("s", "clipboard", "off");
    f.send("s", "clipboard", on);
    EXPECT_FALSE(s->clipboard_off) << on;
  }
  f.send("s", "tree", "t1");
  f.send("s", "field", "f1");
  f.send("s", "field-done", "f2");
  f.send("s", "layout-now", "l1");
  f.send("s", "layout-done", "l2");
  f.send("s", "transfer", R"({"send":3,"state":"run"})");
  f.send("s", "transfer", "{not json");
  f.send("s", "no-such-word", "x");
  f.send("other", "tree", "for nobody");
  EXPECT_EQ(f.replies_seen, (std::vector<std::string>{"tree s t1", "field s f1", "field-done s f2", "layout-now s l1",
                                                      "layout-done s l2", R"(transfer s {"send":3,"state":"run"})"}));
  {
    std::lock_guard lock(s->info_m);
    EXPECT_EQ(s->front_window, (std::pair<std::string, std::string>{"Notepad", "notes.txt - Notepad"}));
  }
  f.send("s", "front", "Desktop");
  std::lock_guard lock(s->info_m);
  EXPECT_EQ(s->front_window, (std::pair<std::string, std::string>{"Desktop", ""}));
}

TEST(ViewEvents, EventsOfAnEarlierViewAreDropped) {
  Events f;
  // Queued for an old view with the same id, before the new session existed.
  mcp_queue_view_event(f.queue, f.reg, "s", "session-ended", "");
  mcp_queue_view_event(f.queue, f.reg, "s", "size", "800x600");
  auto s = f.open("s");
  f.drain();
  EXPECT_TRUE(f.reg.has_session(*s));
  EXPECT_FALSE(s->screen_size);
  f.send("s", "session-ended", "");
  EXPECT_FALSE(f.reg.has_session(*s));
  EXPECT_EQ(f.reg.end_reason("s").value_or(""), kEndTabGone);
}

TEST(ViewEvents, HostAgentStates) {
  Events f;
  auto s = f.open("s");
  s->ready = true;
  struct Pause {
    const char* text;
    uint64_t ms;
  };
  for (const Pause& p : {Pause{"paused", 5000}, Pause{"paused 1500", 1500}, Pause{"paused soon", 5000}}) {
    f.send("s", "agent-state", p.text);
    std::lock_guard lock(s->state_m);
    EXPECT_EQ(s->hold.hold, Hold::paused_by_host) << p.text;
    EXPECT_EQ(s->hold.until_us, f.clock.mono_us() + p.ms * 1000) << p.text;
  }
  EXPECT_EQ(f.rec->log.back(), "mcp-session s claude paused_by_host");
  f.send("s", "agent-state", "resumed");
  EXPECT_EQ(f.hold(*s), Hold::active);
  EXPECT_EQ(f.rec->log.back(), "mcp-session s claude active");
  // Resumed on an active session: nothing.
  f.rec->log.clear();
  f.send("s", "agent-state", "resumed");
  EXPECT_TRUE(f.rec->log.empty());

  // A host pause queued before the user pressed resume is ignored.
  mcp_queue_view_event(f.queue, f.reg, "s", "agent-state", "paused 100");
  f.reg.resume("s");
  f.drain();
  EXPECT_EQ(f.hold(*s), Hold::active);

  // The user's own input pauses; host reports then change nothing.
  f.send("s", "local-input", "");
  EXPECT_EQ(f.hold(*s), Hold::paused_by_user);
  f.send("s", "agent-state", "paused 10");
  f.send("s", "agent-state", "resumed");
  EXPECT_EQ(f.hold(*s), Hold::paused_by_user);
  f.reg.resume("s");

  f.rec->log.clear();
  f.send("s", "agent-state", "blocked regedit");
  f.send("s", "agent-state", "ok");
  EXPECT_EQ(f.rec->log, (std::vector<std::string>{"state s 0", "state s 1"}));
  f.send("s", "agent-state", "stopped by the user");
  EXPECT_TRUE(s->closed);
  EXPECT_FALSE(s->ready);
  EXPECT_TRUE(f.reg.has_session(*s));  // the next call finishes it
  EXPECT_EQ(f.rec->log.back(), "mcp-session s claude stopped");
  std::lock_guard lock(s->info_m);
  EXPECT_EQ(s->agent_state, "stopped by the user");
}

TEST(ViewEvents, OverflowReleasesTheSession) {
  Events f;
  auto s = f.open("s");
  auto t = f.open("t");
  for (size_t i = 0; i < kViewQueueRoom; ++i) mcp_queue_view_event(f.queue, f.reg, "t", "size", "1x1");
  EXPECT_EQ(f.queue.size(), kViewQueueRoom);
  EXPECT_FALSE(f.queue.push(ViewEvent{"s", "size", "2x2", f.reg.next_stamp()}));
  EXPECT_FALSE(f.queue.push(ViewEvent{"s", "size", "3x3", f.reg.next_stamp()}));
  EXPECT_EQ(f.queue.size(), kViewQueueRoom);
  view_worker_round(f.reg, f.queue, f.replies, *f.queue.pop_wait());
  EXPECT_FALSE(f.reg.has_session(*s));
  EXPECT_TRUE(f.reg.has_session(*t));
  EXPECT_EQ(f.rec->log, (std::vector<std::string>{"state s 0", "marks s 00", "control s agent=", "mcp-close s"}));
  EXPECT_EQ(json::compact_text(*f.reg.session_refusal("s").find("structuredContent")->find("message")),
            R"("that session ended: native callback queue overflowed; reopen the session; call open_session again")");
  EXPECT_TRUE(f.queue.take_overflow().empty());
}

TEST(ViewEvents, WorkerAppliesInOrderAndEnds) {
  TestClock clock;
  ScopedClock scoped(clock);
  auto rec = std::make_shared<Recorder>();
  auto reg = std::make_shared<SessionRegistry>(rec, rec);
  auto s = reg->create(SessionInit{"s", "pc", "Office", "linux", "claude", "/c", 1, false, true});
  reg->add(s);
  auto queue = std::make_shared<ViewEventQueue>();
  std::thread worker = view_worker_start(queue, reg, {});
  for (int i = 1; i <= 50; ++i) mcp_queue_view_event(*queue, *reg, "s", "size", std::to_string(i) + "x1");
  mcp_queue_view_event(*queue, *reg, "s", "agent-state", "done");
  ASSERT_TRUE(s->wait_agent_state([](const auto& v) { return v.has_value(); }, clock.mono_us() + 1));
  // The test clock never reaches the deadline, so the wait lasts until the worker got there.
  {
    std::lock_guard lock(s->info_m);
    EXPECT_EQ(s->screen_size, (std::pair<uint32_t, uint32_t>{50, 1}));
  }
  queue->close();
  worker.join();
  EXPECT_FALSE(queue->push(ViewEvent{"s", "size", "1x1", 1}));
}

}  // namespace
}  // namespace quil::agent
