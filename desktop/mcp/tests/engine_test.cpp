#include "quil/agent/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "quil/agent/act.h"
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
      },
      [this](const std::string& line) { log.push_back(line); }};
  std::vector<std::string> log;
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
  // The transfer that is not JSON is dropped with one log line, which does not repeat the host's text.
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_EQ(f.log[0].rfind("mcp: a \"transfer\" view event of session s was dropped: not JSON (", 0), 0u) << f.log[0];
  EXPECT_EQ(f.log[0].find("{not json"), std::string::npos);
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
  auto started = view_worker_start(queue, reg, {});
  ASSERT_TRUE(started) << started.error();
  std::thread worker = std::move(*started);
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

// open_session over a scripted front end and host: the front end answers "mcp-open" through
// `front`, the host answers the greeting with `host_reply` (empty: never) and `tick` runs after
// every pause of the call.
struct Opening : Connected {
  std::vector<CatalogEntry> catalog{{"pc-1", "Офис Ёлка", "windows"}, {"pc-2", "Lab", "macos"},
                                    {"pc-3", "Lab", "linux"},          {"pc-4", "pc-1 ", "linux"},
                                    {"pc-5", "Five", "linux"},         {"pc-6", "Six", "linux"},
                                    {"pc-7", "Seven", "linux"}};
  std::vector<std::string> allowed{"pc-1", "pc-2", "pc-4", "pc-5", "pc-6", "pc-7"};
  bool have_catalog = true;
  std::vector<std::string> opens;  // "request computer agent"
  std::vector<std::string> progress_lines;
  std::string host_reply = "ok";
  int greetings = 0;
  std::function<void(uint64_t request, const std::string& computer)> front = [this](uint64_t r, const std::string& c) {
    reg.open_result(r, open_result::Session{"tab-" + c, false});
  };
  std::function<void()> tick = [] {};
  OpenProgress report = [this](uint64_t done, std::optional<uint64_t> total, std::string msg) {
    progress_lines.push_back(std::to_string(done) + "/" + std::to_string(total.value_or(0)) + " " + msg);
  };
  OpenContext ctx;
  Opening() {
    ctx.registry = &reg;
    ctx.views = &views;
    ctx.events = rec.get();
    ctx.catalog = [this]() -> std::optional<std::vector<CatalogEntry>> {
      if (!have_catalog) return std::nullopt;
      return catalog;
    };
    ctx.allowed = [this] { return allowed; };
    ctx.open_request = [this](uint64_t r, const std::string& c, const std::string& agent) {
      opens.push_back(std::to_string(r) + " " + c + " " + agent);
      front(r, c);
    };
    ctx.sleep = [this](uint64_t us) {
      clock.advance_us(us);
      for (const auto& s : reg.all()) {
        std::lock_guard lock(s->info_m);
        if (s->agent_state || host_reply.empty()) continue;
        mcp_on_view_event_later.push_back(s->id);
      }
      for (const auto& id : std::exchange(mcp_on_view_event_later, {}))
        mcp_on_view_event(reg, {}, ViewEvent{id, "agent-state", host_reply, reg.next_stamp()});
      tick();
    };
  }
  std::vector<std::string> mcp_on_view_event_later;
  json::Value call(const std::string& computer, const std::string& client = "claude") {
    return tool_open_session(ctx, computer, OpenCaller{client, "/bin/" + client, 5, false}, &report);
  }
};

std::string code_of(const json::Value& r) {
  const auto* e = r.find("structuredContent")->find("error");
  return e ? e->as_string() : "";
}
std::string message_of(const json::Value& r) {
  const auto* e = r.find("structuredContent")->find("message");
  return e ? e->as_string() : "";
}

TEST(OpenSession, Matching) {
  struct Case {
    const char* label;
    const char* text;
    const char* code;  // "": opened
    const char* detail;  // opened: the computer id; refused: the message
  };
  const Case cases[] = {
      {"folded name", "  ОФИС  ёлка ", "", "pc-1"},
      {"id exact", "pc-5", "", "pc-5"},
      {"id with a space matches only a name", "pc-1 ", "", "pc-4"},
      {"an id and a name: ambiguous", "pc-1", "bad_request",
       "2 computers are called pc-1: give the id, one of pc-1, pc-4"},
      {"same name, one allowed", "lab", "", "pc-2"},
      {"no match", "Nowhere", "not_found", "no computer Nowhere: list_computers names the ones you may use"},
      {"match without access", "pc-3", "not_allowed",
       "Lab has no AI access in Quilmar; ask the user to turn it on, in the computer's menu (its «…» button, «Доступ "
       "для ИИ») or in Settings → AI agents («Настройки → ИИ-агенты»)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Opening f;
    auto r = f.call(c.text);
    EXPECT_EQ(code_of(r), c.code);
    if (*c.code) {
      EXPECT_EQ(message_of(r), c.detail);
      EXPECT_TRUE(f.opens.empty());
    } else {
      ASSERT_EQ(f.opens.size(), 1u);
      EXPECT_EQ(f.opens[0], "1 " + std::string(c.detail) + " claude");
      auto s = f.reg.find("tab-" + std::string(c.detail));
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->ready);
      EXPECT_TRUE(s->opened_by_agent);
      EXPECT_EQ(s->apple, std::string(c.detail) == "pc-2");
      EXPECT_TRUE(f.rec->has("mcp-session tab-" + std::string(c.detail) + " claude active"));
      EXPECT_TRUE(f.rec->has("control tab-" + std::string(c.detail) + " clip?="));
      EXPECT_TRUE(f.rec->has("state tab-" + std::string(c.detail) + " 1"));
    }
  }
  Opening f;
  f.have_catalog = false;
  EXPECT_EQ(code_of(f.call("pc-1")), "signed_out");
}

// A name the agent gave comes back in the error cut to a short prefix: a megabyte of name is not sent
// back twice (text and structured content).
TEST(OpenSession, AHugeNameComesBackCut) {
  Opening f;
  auto r = f.call(std::string(1 << 20, 'n'));
  EXPECT_EQ(code_of(r), "not_found");
  EXPECT_EQ(message_of(r), "no computer " + std::string(64, 'n') + "\u2026: list_computers names the ones you may use");
  EXPECT_LT(json::compact_text(r).size(), 1000u);
}

TEST(OpenSession, ConsentWaitThenSession) {
  Opening f;
  f.front = [](uint64_t, const std::string&) {};  // the person has not answered
  const uint64_t start = f.clock.mono_us();
  auto r = f.call("pc-5");
  EXPECT_EQ(f.clock.mono_us() - start, kConsentWaitUs);
  EXPECT_EQ(json::compact_text(r),
            R"({"content":[{"text":"Waiting for the person at Five to click Accept. Call open_session again to keep )"
            R"(waiting.","type":"text"}],"isError":false,"structuredContent":{"state":"waiting_for_consent"}})");
  ASSERT_EQ(f.progress_lines.size(), 8u);
  EXPECT_EQ(f.progress_lines.front(), "5/120 waiting for the person at Five to accept");
  EXPECT_EQ(f.progress_lines.back(), "40/120 waiting for the person at Five to accept");

  // Another client is refused while the request is pending; the same client joins it.
  EXPECT_EQ(message_of(f.call("pc-5", "cursor")), "another AI agent is connecting to Five right now");
  int ticks = 0;
  f.tick = [&] {
    ++ticks;
    if (ticks == 2) f.reg.open_result(1, open_result::Waiting{});
    if (ticks == 4) f.reg.open_result(1, open_result::Session{"tab-9", true});
    if (ticks == 5) f.reg.open_result(1, open_result::Failed{"busy"});  // after the final answer: dropped
  };
  auto opened = f.call("pc-5");
  EXPECT_EQ(code_of(opened), "");
  EXPECT_EQ(f.opens.size(), 1u);  // joined: no second "mcp-open"
  auto s = f.reg.find("tab-9");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->opened_by_agent);

  // The caller's own session on that computer is answered at once, on the calling connection.
  f.opens.clear();
  auto again = tool_open_session(f.ctx, "pc-5", OpenCaller{"claude", "/bin/claude", 11, false}, nullptr);
  EXPECT_EQ(code_of(again), "");
  EXPECT_TRUE(f.opens.empty());
  std::lock_guard lock(s->info_m);
  EXPECT_EQ(s->connection, 11u);
}

TEST(OpenSession, ACancelledCallStopsWaitingForConsent) {
  Opening f;
  f.front = [](uint64_t, const std::string&) {};  // the person has not answered
  ToolEntry entry = open_session_entry(f.ctx);
  CallerInfo caller{"claude", "1.0", "/bin/claude", std::nullopt, 5, false};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t cancelled_at = 0;
  const uint64_t start = f.clock.mono_us();
  f.tick = [&] {
    if (!cancelled_at && f.clock.mono_us() - start >= 3'200'000) {
      cancelled_at = f.clock.mono_us();
      cancel->store(true);  // the bridge's cancel line
    }
  };
  json::Value args = json::Object{};
  args.set("computer", json::Value("Six"));
  auto r = entry(args, caller, cancel, nullptr);
  ASSERT_NE(cancelled_at, 0u);
  EXPECT_LE(f.clock.mono_us() - cancelled_at, 1'000'000u);
  EXPECT_LT(f.clock.mono_us() - start, kConsentWaitUs);
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")), R"({"state":"waiting_for_consent"})");
  // The request stays: the next call joins it without asking the front end again.
  EXPECT_EQ(f.reg.open_requests(), 1u);
  f.tick = [&] { f.reg.open_result(1, open_result::Session{"tab-6", false}); };
  EXPECT_EQ(code_of(entry(args, caller, std::make_shared<std::atomic<bool>>(false), nullptr)), "");
  EXPECT_EQ(f.opens.size(), 1u);
}

TEST(OpenSession, LimitsAndOwners) {
  Opening f;
  for (const char* pc : {"pc-5", "pc-6", "pc-7"}) ASSERT_EQ(code_of(f.call(pc)), "") << pc;
  auto fourth = f.call("pc-2");
  EXPECT_EQ(code_of(fourth), "too_many_sessions");
  EXPECT_EQ(message_of(fourth), "3 sessions at most: close_session one you no longer need");
  EXPECT_EQ(code_of(f.call("pc-6")), "");  // its own session is still answered
  EXPECT_EQ(message_of(f.call("pc-6", "cursor")), "another AI agent is working on Six right now");

  Opening g;
  g.reg.add(g.reg.create(SessionInit{"tab-pc-5", "pc-x", "X", "linux", "other", "/o", 1, false, true}));
  EXPECT_EQ(message_of(g.call("pc-5")), "that tab already has an agent owner");
}

TEST(OpenSession, HostGreeting) {
  struct Case {
    const char* reply;
    const char* code;
  };
  for (const Case& c : {Case{"ok", ""}, Case{"blocked", ""}, Case{"blocked regedit.exe", ""},
                        Case{"disabled", "agent_disabled"}, Case{"disabled now", "host_outdated"},
                        Case{"", "host_outdated"}}) {
    SCOPED_TRACE(c.reply);
    Opening f;
    f.host_reply = c.reply;
    const uint64_t start = f.clock.mono_us();
    auto r = f.call("pc-6");
    EXPECT_EQ(code_of(r), c.code);
    auto hellos = std::count(f.rec->log.begin(), f.rec->log.end(), "control tab-pc-6 agent=claude");
    if (*c.code) {
      EXPECT_EQ(f.reg.count(), 0u);
      EXPECT_TRUE(f.rec->has("mcp-close tab-pc-6"));
    }
    if (std::string(c.reply).empty()) {
      EXPECT_EQ(f.clock.mono_us() - start, kHelloWaitUs);
      EXPECT_EQ(hellos, 4);  // at 0, 0.5, 1.0 and 1.5 s
      EXPECT_EQ(message_of(r), "Six runs a Quilmar without AI agent support; ask the user to update it there");
    } else {
      EXPECT_EQ(hellos, 1);
    }
    if (std::string(c.reply) == "disabled") {
      EXPECT_EQ(message_of(r), "the person at Six does not let AI agents in (a setting of Quilmar there)");
    }
  }
}

// The front end answered with an open tab whose view is gone: no greeting can come, and the agent is
// told so, not that the host is outdated.
TEST(OpenSession, AnOpenTabWithoutAViewIsNoOutdatedHost) {
  Opening f;
  f.host_reply = "";
  f.front = [&f](uint64_t r, const std::string& c) { f.reg.open_result(r, open_result::Session{"tab-" + c, true}); };
  auto r = f.call("pc-6");
  EXPECT_EQ(code_of(r), "session_closed");
  EXPECT_EQ(message_of(r), "the tab for Six no longer has a session; call open_session again");
  EXPECT_EQ(f.reg.count(), 0u);
}

// The person at the host stops the agent and the host ends the session a moment later: the record
// outlives the view and its tab, and the agent's next call, an act or a new open_session on that
// computer, hears that it was stopped; only after that may it open a session there again.
TEST(OpenSession, AStoppedSessionIsToldStoppedAfterItsViewEnded) {
  for (const bool opens_again : {false, true}) {
    SCOPED_TRACE(opens_again ? "open_session" : "act");
    Opening f;
    ASSERT_EQ(code_of(f.call("pc-6")), "");
    auto s = f.reg.find("tab-pc-6");
    ASSERT_TRUE(s);
    mcp_on_view_event(f.reg, {}, ViewEvent{s->id, "agent-state", "stopped", f.reg.next_stamp()});
    mcp_on_view_event(f.reg, {}, ViewEvent{s->id, "session-ended", "", f.reg.next_stamp()});
    f.reg.on_tab_closed(s->id);  // the viewer closes the tab of the ended session
    ASSERT_TRUE(f.reg.stopped_by_host(*s));
    f.rec->log.clear();
    if (opens_again) {
      auto r = f.call("pc-6");
      EXPECT_EQ(code_of(r), "stopped");
      EXPECT_EQ(message_of(r), kStoppedByHostRefusal);
    } else {
      auto refusal = act_check_may_act(*s);
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->code, ToolErrorCode::stopped);
      EXPECT_EQ(refusal->message, kStoppedByHostRefusal);
      f.reg.end_stopped(*s);
    }
    EXPECT_EQ(f.rec->log, std::vector<std::string>({"state tab-pc-6 0", "marks tab-pc-6 00", "control tab-pc-6 agent=",
                                                     "mcp-session tab-pc-6 - stopped"}));
    EXPECT_FALSE(f.reg.has_session(*s));
    EXPECT_EQ(message_of(f.reg.session_refusal(s->id)),
              "that session ended: the person at the remote computer stopped you; call open_session again");
    EXPECT_EQ(code_of(f.call("pc-6")), "");  // told once: now it may open anew
  }
}

TEST(OpenSession, AsTheDispatchersEntry) {
  Opening f;
  ToolEntry entry = open_session_entry(f.ctx);
  CallerInfo caller{"claude", "1.0", "/bin/claude", std::nullopt, 5, false};
  auto bad = entry(json::Value(json::Object{}), caller, nullptr, nullptr);
  EXPECT_EQ(code_of(bad), "bad_request");
  json::Value args = json::Object{};
  args.set("computer", json::Value("Six"));
  args.set("relay", json::Value(true));
  EXPECT_EQ(code_of(entry(args, caller, nullptr, nullptr)), "");
  EXPECT_TRUE(f.reg.find("tab-pc-6"));
}

TEST(UiEvents, PostedAndNeverWaitedFor) {
  std::vector<std::function<void()>> main_loop;  // the GTK main loop, run by the test
  std::vector<std::string> seen;
  UiEventPoster ui(UiShell{[&](std::function<void()> task) { main_loop.push_back(std::move(task)); },
                           [&](const std::string& name, const json::Value& p) {
                             seen.push_back(name + " " + json::compact_text(p));
                           },
                           [&] { seen.push_back("show main"); }});
  {
    std::string session = "tab-1";
    ui.session_state(session, std::nullopt, "released");
    ui.session_state(session, std::string("claude"), "active", std::string("Opens the Start menu"));
    ui.close_tab(session);
  }  // the events own their texts
  ui.open_request(7, "pc-1", "claude");
  ui.approve_request("a1", "claude", "1.2", "/bin/claude");
  ui.status_changed();
  EXPECT_TRUE(seen.empty());  // nothing runs on the caller's thread
  for (auto& task : main_loop) task();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(mcp-session {"action":null,"agent":null,"session":"tab-1","state":"released"})",
                      R"(mcp-session {"action":"Opens the Start menu","agent":"claude","session":"tab-1","state":"active"})",
                      R"(mcp-close {"session":"tab-1"})",
                      R"(mcp-open {"agent":"claude","computer_id":"pc-1","request":7})",
                      "show main",
                      R"(mcp-approve {"id":"a1","name":"claude","path":"/bin/claude","version":"1.2"})",
                      "mcp-status null"}));
  UiEventPoster detached(UiShell{});
  detached.status_changed();  // no shell (the app is going away): dropped
}

}  // namespace
}  // namespace quil::agent
