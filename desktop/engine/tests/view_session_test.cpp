// An open view's callbacks, its report and the report's upload, without a native viewer: the
// callbacks are fed as the engine would call them, time comes from a test clock.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine_fixture.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/view_monitors.h"
#include "quil/desktop/engine/view_session.h"

namespace quil::desktop {
namespace {

using test::EngineFixture;
constexpr uint64_t kSecond = 1'000'000;

struct ViewFixture : ::testing::Test {
  EngineFixture f;
  TestClock clock{100 * kSecond};
  ScopedClock scoped{clock};
  ViewContext c;
  std::vector<json::Value> states;
  std::vector<SessionReport> uploads;
  std::vector<std::string> agent;  // "key value" handed to the agent side

  ViewFixture() {
    c.app = f.app;
    c.view_id = "v1";
    c.start_us = clock.mono_us();
    c.report.started_at = clock.mono_us();
    c.report.session_id = "5f0c1a2e-0000-4000-8000-000000000001";
    c.report.app_version = "1.0.59";
    c.on_state = [this](const json::Value& v) { states.push_back(v); };
    c.report_upload = [this](SessionReport r) { uploads.push_back(std::move(r)); };
    c.app.view_events = [this](std::string_view, std::string_view k, std::string_view v) {
      agent.push_back(std::string(k) + " " + std::string(v));
    };
  }
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    std::lock_guard l(f.recorder->m);
    for (auto& [n, p] : f.recorder->events)
      if (n == name) out.push_back(p);
    return out;
  }
};

// ---- the control callback

TEST_F(ViewFixture, ControlKeysReachTheFrontEndTheAgentBothOrNeither) {
  struct Case {
    const char* key;
    bool front, to_agent;
  };
  const Case cases[] = {
      {"tree", false, true},      {"field", false, true},      {"layout-now", false, true},
      {"field-done", false, true}, {"layout-done", false, true}, {"local-input", false, true},
      {"os", true, false},        {"idle", true, false},       {"cursor", true, false},
      {"mouse-lock", true, false}, {"ctrl-alt-del", true, false}, {"size", true, true},
      {"front", true, true},      {"transfer", true, true},    {"clipboard", true, true},
      {"agent-state", true, true}, {"Size", false, false},     {"siz", false, false},
      {"wallpaper?", false, false}, {"", false, false},
  };
  for (const Case& k : cases) {
    f.recorder->events.clear();
    agent.clear();
    native_on_view_event(&c, k.key, "1");
    EXPECT_EQ(events("engine-session-control").size(), k.front ? 1u : 0u) << k.key;
    EXPECT_EQ(agent.size(), k.to_agent ? 1u : 0u) << k.key;
  }
  // No key at all is an empty key: nothing; no value is an empty value; odd bytes arrive replaced.
  f.recorder->events.clear();
  native_on_view_event(&c, nullptr, "x");
  native_on_view_event(&c, "os", nullptr);
  native_on_view_event(&c, "os", "a\xff" "b");
  EXPECT_EQ(events("engine-session-control"),
            (std::vector<std::string>{R"({"id":"v1","key":"os","value":""})",
                                      "{\"id\":\"v1\",\"key\":\"os\",\"value\":\"a\xEF\xBF\xBD" "b\"}"}));
}

TEST_F(ViewFixture, TheFirstSizeTimesThePictureOnceAndIsForwardedEachTime) {
  clock.advance_ms(700);
  native_on_view_event(&c, "size", "1920x1080");
  clock.advance_ms(300);
  native_on_view_event(&c, "size", "1280x720");
  EXPECT_EQ(c.report.first_picture_at, c.report.started_at + 700'000);
  EXPECT_EQ(events("engine-session-control").size(), 2u);
  EXPECT_EQ(agent, (std::vector<std::string>{"size 1920x1080", "size 1280x720"}));
}

TEST_F(ViewFixture, PairOffers) {
  // An empty name is passed on as is, without the engine's pair material (there is no viewer here).
  native_on_view_event(&c, "pair", "");
  // A named offer without a viewer to read the material from is dropped.
  native_on_view_event(&c, "pair", "office");
  EXPECT_EQ(events("engine-session-control"), (std::vector<std::string>{R"({"id":"v1","key":"pair","value":""})"}));
  // A remote-help view never passes an offer on; and an offer never reaches the agent side.
  c.remote_help = true;
  native_on_view_event(&c, "pair", "");
  EXPECT_EQ(events("engine-session-control").size(), 1u);
  EXPECT_TRUE(agent.empty());
}

// ---- the status callback

TEST_F(ViewFixture, ConnectedOnceThenEndedSendsOneReport) {
  c.password = SecretBytes("pw", 2);
  native_on_view_status(&c, 3, "поиск удалённого места…");
  clock.advance_ms(250);
  native_on_view_status(&c, 6, "через реле");
  const uint64_t connected_at = clock.mono_us();
  clock.advance_ms(250);
  native_on_view_status(&c, 6, "напрямую 10.0.0.2");  // a second "connected": dropped
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].find("t_mono_ms")->as_u64(), 0u);
  EXPECT_EQ(states[1].find("t_mono_ms")->as_u64(), 250u);
  EXPECT_EQ(states[1].find("attempt")->as_u64(), 1u);
  EXPECT_EQ(c.report.connected_at, connected_at);
  EXPECT_TRUE(c.report.relayed_at_connect);
  EXPECT_FALSE(c.password);

  bool lane_released = false;
  c.close_signal = [&] { lane_released = true; };
  clock.advance_ms(1000);
  native_on_view_status(&c, 9, "сеанс завершён");
  native_on_view_status(&c, 8, "удалённая сторона завершила сеанс");
  // The close that follows makes no second report.
  NativeView n;
  n.context.reset(&c);
  native_view_close_report(n);
  (void)n.context.release();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body.duration_s, 1u);
  EXPECT_EQ(uploads[0].body.path, account::RoutePath::relay);
  EXPECT_TRUE(lane_released);
  EXPECT_FALSE(c.open.load());
  EXPECT_EQ(events("engine-session-ended"), (std::vector<std::string>{R"({"id":"v1","reason":"you"})"}));
  EXPECT_EQ(agent, (std::vector<std::string>{"session-ended "}));
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(ViewFixture, AViewThatNeverConnectedReportsNothing) {
  native_on_view_status(&c, 9, "сеанс завершён");  // before "connected": nothing
  clock.advance_us(3600 * kSecond);
  NativeView n;
  n.context.reset(&c);
  native_view_close_report(n);
  (void)n.context.release();
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(events("engine-session-ended").empty());
  EXPECT_EQ(c.report.samples, 0u);
}

TEST_F(ViewFixture, TwoCollisionsRedialThenThePairIsGone) {
  c.pair = true;
  std::vector<int> redials;
  c.redial = [&](uint8_t candidate) { redials.push_back(candidate); };
  const char* other = "по этому адресу отвечает другой компьютер";
  native_on_view_status(&c, 8, other);
  native_on_view_status(&c, 8, other);
  native_on_view_status(&c, 8, other);
  EXPECT_EQ(redials, (std::vector<int>{1, 2}));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].find("detail")->find("reason")->as_string(), "pair_gone");
}

// A connection that fails before it is up leaves a line in the log as well as its state; the states
// on the way (looking up) leave none.
TEST_F(ViewFixture, AFailedConnectionIsLoggedWithItsReasonAndTheEnginesWords) {
  native_log_open(f.app);
  c.address = "123456789";
  native_on_view_status(&c, 3, "поиск удалённого места…");
  native_on_view_status(&c, 8, "такого адреса нет");
  ASSERT_EQ(states.size(), 2u);
  const std::string log = f.log();
  EXPECT_NE(log.find(" app    view v1: the connection to 123456789 failed: not_found (такого адреса нет)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("resolving"), std::string::npos) << log;
}

// ---- the monitor

// The engine's end stops its views' monitors at once (they wait out their second no longer) and
// returns only when none runs any more; a pass ends the monitor once its view is gone.
TEST(Monitor, AMonitorEndsWithItsViewAndWithTheEngine) {
  auto engine = std::make_unique<Engine>(App{});
  auto native = std::make_shared<NativeView>();
  native->context = std::make_unique<ViewContext>();
  engine->views.with([&](auto& live) { live.emplace("v1", native); });
  EXPECT_TRUE(native_view_monitor_pass(*engine, "v1"));
  EXPECT_FALSE(native_view_monitor_pass(*engine, "v2"));
  native_spawn_view_monitor(*engine, "v1");
  EXPECT_EQ(engine->monitors->running, 1u);
  const auto t0 = std::chrono::steady_clock::now();
  auto monitors = engine->monitors;
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(monitors->running, 0u);
  // After the end no monitor starts.
  Engine later{App{}};
  later.monitors->stop();
  native_spawn_view_monitor(later, "v1");
  EXPECT_EQ(later.monitors->running, 0u);
}

// A page loaded again finds the open views with what it had heard of them: the last value of each
// control that describes the session (in the order first heard), whether the view is connected and in
// front, and how long it has run (a connected one since it connected); an ended view is not listed.
TEST(OpenViews, ListWhatAPageLoadedAgainNeedsOfEachView) {
  TestClock clock{100 * kSecond};
  ScopedClock scoped{clock};
  Engine engine{App{}};
  auto open = [&](const char* id, const char* address, const char* computer) {
    auto native = std::make_shared<NativeView>();
    native->context = std::make_unique<ViewContext>();
    ViewContext& c = *native->context;
    c.view_id = id;
    c.start_us = clock.mono_us();
    c.address = address;
    c.computer = computer;
    engine.views.with([&](auto& live) { live.emplace(id, native); });
    return &c;
  };
  ViewContext* a = open("v-a", "123456789", "c-1");
  ViewContext* b = open("v-b", "", "");
  ViewContext* gone = open("v-c", "987654321", "");
  clock.advance_ms(20'000);
  // The first connects 20 s into its attempt: its session runs from then.
  a->report.connected_at = clock.mono_us();
  clock.advance_ms(41'500);
  for (auto [k, v] : {std::pair{"size", "1920x1080"}, {"os", "linux"}, {"idle", "30"}, {"tree", "{}"}, {"size", "1280x720"}})
    native_on_view_event(a, k, v);
  a->connected = true;
  a->placed = true;
  a->ever_placed = true;
  a->agent_name = "Helper";
  b->attempt_id = "11111111-2222-4333-8444-555555555555";
  b->report.relayed_at_connect = true;
  gone->ended = true;
  EXPECT_EQ(json::compact_text(native_views_list(engine)),
            R"([{"address":"123456789","agent":"Helper","attempt":null,"computer":"c-1","connected":true,"everShown":true,)"
            R"("id":"v-a","relay":false,"runningMs":41500,"shown":true,"state":[["size","1280x720"],["os","linux"]]},)"
            R"({"address":"","agent":null,"attempt":"11111111-2222-4333-8444-555555555555","computer":null,)"
            R"("connected":false,"everShown":false,"id":"v-b","relay":true,"runningMs":61500,"shown":false,"state":[]}])");
}

// A page loaded again follows a view still waiting on a channel of its own: the last message first,
// saying how long ago it was sent, then what comes; the first page's channel hears no more. A view
// that is not open (or has ended) cannot be followed.
TEST(OpenViews, AFollowerGetsTheLastStateThenWhatComes) {
  TestClock clock{100 * kSecond};
  ScopedClock scoped{clock};
  Engine engine{App{}};
  auto native = std::make_shared<NativeView>();
  native->context = std::make_unique<ViewContext>();
  ViewContext& c = *native->context;
  c.view_id = "v-w";
  c.start_us = clock.mono_us();
  std::vector<json::Value> first, second;
  c.on_state = [&](const json::Value& v) { first.push_back(v); };
  engine.views.with([&](auto& live) { live.emplace("v-w", native); });
  const auto sink = [&](std::vector<json::Value>& to) { return [&to](const json::Value& v) { to.push_back(v); }; };
  // Nothing sent yet: nothing to catch up on.
  ASSERT_TRUE(native_view_follow(engine, "v-w", sink(second)));
  EXPECT_TRUE(second.empty());
  c.on_state = [&](const json::Value& v) { first.push_back(v); };  // the first page's again

  native_on_view_status(&c, 5, "482 913");
  clock.advance_ms(12'500);
  ASSERT_TRUE(native_view_follow(engine, "v-w", sink(second)));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(json::compact_text(second[0]),
            R"({"age_ms":12500,"attempt":1,"detail":{"sas":"482 913","timeout_s":60},"path":null,"state":"awaiting_host",)"
            R"("t_mono_ms":0})");
  native_on_view_status(&c, 6, "напрямую 10.0.0.2");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].find("state")->as_string(), "connected");
  EXPECT_EQ(second[1].find("age_ms"), nullptr);
  EXPECT_EQ(first.size(), 1u);

  EXPECT_EQ(native_view_follow(engine, "v-x", sink(second)).error(), "no such session");
  c.ended = true;
  EXPECT_EQ(native_view_follow(engine, "v-w", sink(second)).error(), "no such session");
}

// ---- the report

StatsSample sample(double rtt, bool relayed = false, uint64_t frames = 0) {
  return StatsSample{rtt, 1000, 0.01, frames, relayed};
}

ReportStats connected_stats(uint64_t at = 10 * kSecond) {
  ReportStats s;
  s.started_at = at - kSecond;
  s.connected_at = at;
  s.session_id = "s";
  s.app_version = "1.0.59";
  return s;
}

TEST(Report, DurationPathAndFpsTable) {
  struct Case {
    const char* what;
    uint64_t length_us;
    uint32_t samples, relayed;
    bool relayed_at_connect;
    std::optional<std::pair<uint64_t, uint64_t>> frames_apart;  // (µs between, frames between)
    uint32_t duration_s;
    account::RoutePath path;
    std::optional<double> fps;
  };
  using P = account::RoutePath;
  const Case cases[] = {
      {"1.4 s", 1'400'000, 0, 0, false, {}, 1, P::direct, {}},
      {"1.5 s", 1'500'000, 0, 0, true, {}, 2, P::relay, {}},
      {"8 days", 8ull * 86400 * kSecond, 0, 0, false, {}, 604800, P::direct, {}},
      {"5 of 10 relayed, relayed at connect", 10 * kSecond, 10, 5, true, {}, 10, P::relay, {}},
      {"5 of 10 relayed, direct at connect", 10 * kSecond, 10, 5, false, {}, 10, P::direct, {}},
      {"6 of 10 relayed", 10 * kSecond, 10, 6, false, {}, 10, P::relay, {}},
      {"4 of 10 relayed", 10 * kSecond, 10, 4, true, {}, 10, P::direct, {}},
      {"frames 900 ms apart", 10 * kSecond, 2, 0, false, std::pair<uint64_t, uint64_t>{900'000, 27}, 10, P::direct, {}},
      {"frames 2 s apart", 10 * kSecond, 2, 0, false, std::pair<uint64_t, uint64_t>{2'000'000, 61}, 10, P::direct, 30.5},
  };
  for (const Case& k : cases) {
    ReportStats s = connected_stats();
    s.relayed_at_connect = k.relayed_at_connect;
    uint64_t t = *s.connected_at;
    for (uint32_t i = 0; i < k.samples; ++i) {
      uint64_t frames = 0;
      if (k.frames_apart) frames = i == 0 ? 100 : 100 + k.frames_apart->second;
      report_add_sample(s, t, sample(20, i < k.relayed, frames));
      t += k.frames_apart ? k.frames_apart->first : 1;
    }
    auto r = report_finish(s, *s.connected_at + k.length_us);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->body.duration_s, k.duration_s) << k.what;
    EXPECT_EQ(r->body.path, k.path) << k.what;
    EXPECT_EQ(r->body.fps, k.fps) << k.what;
    EXPECT_FALSE(report_finish(s, t + 1)) << k.what << ": made twice";
  }
}

TEST(Report, TheSeriesThinsAt4096AndKeepsEverySecondValueAfter) {
  ReportStats s = connected_stats();
  for (int i = 1; i <= 4095; ++i) report_add_sample(s, 0, sample(i));
  EXPECT_EQ(s.rtt_series.size(), 4095u);
  EXPECT_EQ(s.rtt_stride, 1u);
  report_add_sample(s, 0, sample(4096));
  ASSERT_EQ(s.rtt_series.size(), 2048u);
  EXPECT_EQ(s.rtt_stride, 2u);
  EXPECT_EQ(s.rtt_series.front(), 1.0f);
  EXPECT_EQ(s.rtt_series.back(), 4095.0f);
  // The next value is kept, the one after skipped, then every second one.
  for (int i = 4097; i <= 4101; ++i) report_add_sample(s, 0, sample(i));
  EXPECT_EQ(std::vector<float>(s.rtt_series.end() - 3, s.rtt_series.end()), (std::vector<float>{4097, 4099, 4101}));
  // Round-trip times of 0, below 0 or not a number count as samples but never enter the series.
  const size_t kept = s.rtt_series.size();
  const uint32_t samples = s.samples;
  for (double bad : {0.0, -3.0, std::nan("")}) report_add_sample(s, 0, sample(bad));
  EXPECT_EQ(s.rtt_series.size(), kept);
  EXPECT_EQ(s.samples, samples + 3);
}

TEST(Report, SamplesCountOnlyWhileConnectedAndTheSessionIdOfTheLastAdmissionWins) {
  ReportStats s;
  s.session_id = "first";
  report_add_sample(s, 0, sample(20));
  report_note_session_id(s, "re-dialled");
  EXPECT_EQ(s.samples, 0u);
  EXPECT_FALSE(report_finish(s, 10 * kSecond));
  s.connected_at = 0;
  report_note_session_id(s, "too late");
  EXPECT_EQ(s.session_id, "re-dialled");
  ASSERT_TRUE(report_finish(s, kSecond));
  report_add_sample(s, 2 * kSecond, sample(20));
  EXPECT_EQ(s.samples, 0u);
}

TEST(Report, TheBodyAndTheLogLineByteForByte) {
  ReportStats s = connected_stats();
  s.started_at = *s.connected_at - 1'234'567;
  s.first_picture_at = *s.connected_at + 150'000;
  uint64_t t = *s.connected_at;
  const double rtts[] = {30, 31, 33, 35};  // median 32
  const double kbps[] = {1200.4, 800.2, std::numeric_limits<double>::infinity(), -5};
  const double loss[] = {0.01, 0.02, 2.0, std::nan("")};  // 2.0 counts as 1, NaN as 0
  for (int i = 0; i < 4; ++i) {
    report_add_sample(s, t, StatsSample{rtts[i], kbps[i], loss[i], 100 + 25ull * i, i == 3});
    t += kSecond;
  }
  auto r = report_finish(s, *s.connected_at + 61'499'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(account::sessions_report_body_write(r->body),
            R"({"duration_s":61,"path":"direct","connect_ms":1384,"rtt_ms":32.0,"kbps_avg":500.0,"kbps_max":1200.0,)"
            R"("loss_pct":25.75,"fps":25.0,"app_version":"1.0.59"})");
  EXPECT_EQ(report_log_line(*r, {}),
            "session s: 61 s direct, picture in 1384 ms, rtt 32 ms, 500/1200 kbit/s, loss 25.75%, 25 fps: reported");
  ReportStats bare = connected_stats();
  auto empty = report_finish(bare, *bare.connected_at + 500'000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(account::sessions_report_body_write(empty->body), R"({"duration_s":1,"path":"direct","app_version":"1.0.59"})");
  EXPECT_EQ(report_log_line(*empty, tl::unexpected(std::string("not-found"))),
            "session s: 1 s direct, picture in - ms, rtt - ms, -/- kbit/s, loss -%, - fps: not reported (not-found)");
}

// ---- the upload

struct ScriptedReports final : ConnectAccount {
  std::vector<std::string> answers;  // "" success, else the error kind
  std::vector<std::string> sent;
  tl::expected<void, std::string> signed_in() override { return {}; }
  asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string, std::optional<std::array<uint8_t, 32>>,
                                                                    bool) override {
    co_return tl::unexpected(std::string("network"));
  }
  tl::expected<bool, std::string> register_view(const AttemptStep& step) override { return step(); }
  asio::awaitable<tl::expected<void, std::string>> report(std::string id, account::SessionReport body) override {
    sent.push_back(id + " " + account::sessions_report_body_write(body));
    const std::string a = answers.at(sent.size() - 1);
    if (a.empty()) co_return tl::expected<void, std::string>{};
    co_return tl::unexpected(a);
  }
};

TEST(ReportUpload, ANetworkFailureIsSentOnceMoreAfterTenSeconds) {
  struct Case {
    std::vector<std::string> answers;
    size_t sends;
    std::string logged;  // "" nothing
  };
  const Case cases[] = {
      {{""}, 1, ": reported"},
      {{"network", ""}, 2, ": reported"},
      {{"network", "network"}, 2, ": not reported (network)"},
      {{"not-found"}, 1, ": not reported (not-found)"},
      {{std::string(kReportSignedOut)}, 1, ""},
  };
  for (const Case& k : cases) {
    EngineFixture f;
    auto account = std::make_shared<ScriptedReports>();
    account->answers = k.answers;
    std::vector<std::chrono::milliseconds> waits;
    TaskSleep sleep = [&waits](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    ReportStats s = connected_stats();
    s.session_id = "5f0c1a2e-0000-4000-8000-000000000001";
    auto r = report_finish(s, *s.connected_at + 3 * kSecond);
    asio::io_context io;
    asio::co_spawn(io, session_report_task(account, *r, sleep), asio::detached);
    io.run();
    EXPECT_EQ(account->sent.size(), k.sends);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(k.sends - 1, std::chrono::seconds(10)));
    const std::string log = f.log();
    if (k.logged.empty()) {
      EXPECT_EQ(log.find("session 5f0c1a2e"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("session 5f0c1a2e-0000-4000-8000-000000000001: 3 s direct, picture in - ms" ), std::string::npos) << log;
      EXPECT_NE(log.find(k.logged), std::string::npos) << log;
    }
  }
}

// ---- the key folder of a finished remote-help session

TEST(KeyCleanup, OnlyTheKeyFolderItselfIsRemoved) {
  quil::testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path temp = dir.path / "temporary-assistance";
  const std::string id(64, 'a');
  const fs::path key = temp / id;
  const std::string failed = "assistance-key-cleanup-failed";
  fs::create_directories(key / "inner");
  std::ofstream(key / "inner" / "identity.key") << "k";

  struct Case {
    const char* what;
    fs::path folder;
    std::string id;
  };
  const Case refused[] = {
      {"upper-case id", temp / std::string(64, 'A'), std::string(64, 'A')},
      {"63 characters", temp / std::string(63, 'a'), std::string(63, 'a')},
      {"outside the folder", dir.path / id, id},
      {"a deeper folder", key / "inner", id},
  };
  for (const Case& k : refused)
    EXPECT_EQ(native_assistance_key_cleanup(temp, k.folder, k.id).error(), failed) << k.what;

  // A key folder that is a link is refused, and what it points at stays.
  const std::string linked(64, 'b');
  fs::create_directory_symlink(key, temp / linked);
  EXPECT_EQ(native_assistance_key_cleanup(temp, temp / linked, linked).error(), failed);
  EXPECT_TRUE(fs::exists(key / "inner" / "identity.key"));

  EXPECT_TRUE(native_assistance_key_cleanup(temp, key, id));
  EXPECT_FALSE(fs::exists(key));
  // Already gone, or no temporary folder at all: nothing to remove.
  EXPECT_TRUE(native_assistance_key_cleanup(temp, key, id));
  EXPECT_TRUE(native_assistance_key_cleanup(dir.path / "none", dir.path / "none" / id, id));
  // A temporary folder that is a link is refused.
  fs::create_directories(dir.path / "real" / id);
  fs::create_directory_symlink(dir.path / "real", dir.path / "linked");
  EXPECT_EQ(native_assistance_key_cleanup(dir.path / "linked", dir.path / "linked" / id, id).error(), failed);
}

}  // namespace
}  // namespace quil::desktop
