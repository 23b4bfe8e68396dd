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

// Scripted view operations: no frame for the first `blank` screenshots; the SessionViews part
// is recorded by the fixture's recorder.
struct FakeViews : AgentViews {
  std::shared_ptr<Recorder> rec;
  TestClock* clock = nullptr;
  int blank = 0;
  int shots = 0;
  std::vector<uint32_t> thumb_sides;
  std::function<std::optional<std::string>(uint64_t)> reply = [](uint64_t) { return std::nullopt; };
  std::function<bool(uint64_t)> channel_busy = [](uint64_t) { return false; };
  void send_control(const std::string& s, const std::string& n, const std::string& v) override {
    rec->send_control(s, n, v);
  }
  void set_agent_marks(const std::string& s, bool a, bool b) override { rec->set_agent_marks(s, a, b); }
  void set_view_state(const std::string& s, uint8_t v) override { rec->set_view_state(s, v); }
  std::optional<Picture> screenshot(const std::string&, std::optional<Region> region, uint32_t longest, bool flag,
                                    uint8_t quality) override {
    ++shots;
    EXPECT_FALSE(region);
    EXPECT_EQ(longest, 1366u);
    EXPECT_FALSE(flag);
    EXPECT_EQ(quality, 80);
    if (shots <= blank) return std::nullopt;
    return Picture{{0xff, 0xd8, 0xff}, "image/jpeg", 2560, 1440, 1366, 768};
  }
  std::optional<Thumbnail> frame_thumbnail(const std::string&, uint32_t longest) override {
    thumb_sides.push_back(longest);
    return Thumbnail{{1, 2, 3}, 3, 1};
  }
  bool busy(const std::string&) override { return channel_busy(clock->mono_us()); }
  std::optional<std::string> peer_text(const std::string&) override { return reply(clock->mono_us()); }
};

struct Connected : Fixture {
  FakeViews views;
  Sleeper sleep = [this](uint64_t us) { clock.advance_us(us); };
  Connected() {
    views.rec = rec;
    views.clock = &clock;
  }
};

TEST(FirstScreenshot, PolledUntilAPictureComes) {
  Connected f;
  f.views.blank = 3;
  auto s = f.open("s-9");
  {
    std::lock_guard lock(s->info_m);
    s->front_window = std::pair{"Notepad", "notes.txt"};
  }
  const uint64_t start = f.clock.mono_us();
  auto r = session_connected_result(f.reg, f.views, *s, f.sleep);
  EXPECT_EQ(f.views.shots, 4);
  EXPECT_EQ(f.clock.mono_us() - start, 300'000u);
  EXPECT_FALSE(r.find("isError")->as_bool());
  EXPECT_EQ(json::compact_text(*r.find("content")),
            R"([{"text":"Connected to Office (windows). Session s-9. The screenshot below is 1366x768 of 2560x1440; )"
            R"(coordinates are its pixels. In front: Notepad «notes.txt».","type":"text"},)"
            R"({"data":"/9j/","mimeType":"image/jpeg","type":"image"}])");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")),
            R"({"clipboard":true,"computer":"Office","files":true,"os":"windows","screen":{"height":1440,"width":2560},)"
            R"("session":"s-9"})");
  std::lock_guard act(s->act_m);
  ASSERT_TRUE(s->act.geometry);
  EXPECT_EQ(s->act.geometry->picture_w, 1366u);
  EXPECT_EQ(s->act.geometry->frame_h, 1440u);
  EXPECT_EQ(f.views.thumb_sides, std::vector<uint32_t>{192});
  ASSERT_TRUE(s->act.reference);
  std::lock_guard lock(s->info_m);
  EXPECT_EQ(s->screen_size, (std::pair<uint32_t, uint32_t>{2560, 1440}));
}

TEST(FirstScreenshot, NoPictureIn10SecondsClosesTheSession) {
  Connected f;
  f.views.blank = 1'000'000;
  auto s = f.open("s-9");
  s->clipboard_off = true;
  auto r = session_connected_result(f.reg, f.views, *s, f.sleep);
  EXPECT_EQ(f.views.shots, 101);  // at 0, 0.1, ... 10.0 s
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")),
            R"({"error":"session_closed","message":"no picture came from Office; in 10 s, so the session is closed; )"
            R"(call open_session again"})");
  EXPECT_FALSE(f.reg.has_session(*s));
  EXPECT_EQ(f.rec->log.back(), "mcp-close s-9");
  EXPECT_TRUE(s->act_m.try_lock());  // released
  s->act_m.unlock();
}

TEST(ViewReplyWaitOverViews, ProbesAndAnswers) {
  Connected f;
  f.views.reply = [](uint64_t) { return std::optional<std::string>{}; };
  const uint64_t start = f.clock.mono_us();
  EXPECT_TRUE(mcp_wait_view_reply(f.views, "s", "offer 7", 3'000'000, f.sleep));
  EXPECT_EQ(f.clock.mono_us() - start, 500'000u);
  EXPECT_EQ(f.rec->log, std::vector<std::string>{"control s clip?="});

  f.rec->log.clear();
  f.views.reply = [start](uint64_t t) { return std::optional<std::string>(t - start < 2'000'000 ? "text 0" : "offer 7"); };
  EXPECT_TRUE(mcp_wait_view_reply(f.views, "s", "offer 7", 3'000'000, f.sleep));
  f.views.channel_busy = [](uint64_t) { return true; };
  f.views.reply = [](uint64_t) { return std::optional<std::string>("text 0"); };
  f.rec->log.clear();
  EXPECT_FALSE(mcp_wait_view_reply(f.views, "s", "offer 7", 3'000'000, f.sleep));
  EXPECT_TRUE(f.rec->log.empty());
}

}  // namespace
}  // namespace quil::agent
