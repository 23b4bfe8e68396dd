// Sessions in the worker: the queue closes, the answer becomes the session's record, pairs are
// stored, kept or forgotten, and the session's end gives input and clipboard back.
#include <gtest/gtest.h>

#include "hosting_fixture.h"
#include "quil/host/hosting/texts.h"

namespace quil::host {
namespace {

using testing::Hosting;
using testing::text;

struct Session : Hosting {
  explicit Session(bool rotating = true) {
    w->bridge.address_rotating = rotating;
    start();
    events();
  }
  RequestInfo ask(uint64_t id, const char* fp = "abcd-ef01") {
    const uint64_t now = clock_now_us();
    RequestInfo info = engine.add_request(id, now, now + 60'000'000, fp).info;
    engine.approve(id);
    return info;
  }
  // The person accepts the head, and its session comes up inside the answer.
  void accept(uint64_t id, std::optional<bool> remember, std::vector<std::string> perms = {"view", "input"}) {
    auto o = bridge_answer(*w, request_name(w->worker_generation, id), true, perms, remember, std::nullopt);
    ASSERT_EQ(o.code, 0);
  }
  const json::Value& session() { return *w->bridge.session; }
};

TEST(SessionUp, ClosesTheQueueWithBusyInOrder) {
  Session s;
  s.ask(1);
  s.ask(2);
  s.ask(3);
  s.events();
  RequestInfo other{};
  std::snprintf(other.code, sizeof other.code, "999999");
  other.password_login = 1;
  other.viewer_id = 5150;
  std::snprintf(other.viewer_name, sizeof other.viewer_name, "Desk");
  s.engine.session_up(other);
  auto ev = s.events();
  // The password's session is noted for the security history after its status.
  ASSERT_EQ(Hosting::kinds(ev), "incoming_gone,incoming_gone,incoming_gone,status,security");
  EXPECT_EQ(json::compact_text(ev[4]),
            R"({"address":"5150","kind":"password_session","subject":"Desk","t":"security"})");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(ev[i], "reason"), "busy");
    EXPECT_EQ(text(ev[i], "req"), request_name(s.w->worker_generation, i + 1));
  }
  EXPECT_EQ(s.w->bridge.pending_floor, 3u);
  EXPECT_TRUE(s.w->bridge.pending.empty());
  EXPECT_EQ(s.engine.controls, (std::vector<std::pair<std::string, std::string>>{{"address", "rotating"}}));
  // The session password's viewer: no answer applies.
  const json::Value& rec = s.session();
  EXPECT_EQ(rec.find("perms")->as_array().size(), 3u);
  EXPECT_TRUE(rec.find("control")->as_bool());
  EXPECT_TRUE(rec.find("viewer_name")->is_null());
  EXPECT_EQ(text(rec, "epoch"), "41");
  EXPECT_EQ(text(rec, "instance"), s.w->endpoint_instance);
  EXPECT_TRUE(s.w->bridge.known_viewers.empty());
  EXPECT_EQ(ev[3].find("session")->find("epoch")->as_string(), "41");
  // A request arriving during the session is not queued.
  s.ask(4);
  EXPECT_TRUE(s.w->bridge.pending.empty());
}

TEST(SessionUp, RememberYesStoresAPairInRotatingMode) {
  Session s;
  s.ask(1);
  s.accept(1, true);
  const json::Value& rec = s.session();
  EXPECT_EQ(rec.find("perms")->as_array(), (json::Array{json::Value("view"), json::Value("input")}));
  EXPECT_EQ(text(rec, "viewer_device"), "Viewer 1");
  ASSERT_EQ(s.w->bridge.pairs.size(), 1u);
  // The status's kept "returning" text follows the stored pair, the same bytes as built anew.
  EXPECT_NE(json::compact_text(bridge_status_event(*s.w)).find("\"id\":\"p-abcd-ef01\""), std::string::npos);
  EXPECT_EQ(json::compact_text(bridge_status_event(*s.w)), testing::status_text_rebuilt(*s.w));
  const Pair& p = s.w->bridge.pairs[0];
  EXPECT_EQ(p.id, "p-abcd-ef01");
  EXPECT_EQ(p.key, "abcd-ef01");
  EXPECT_EQ(p.secret.substr(0, 4), "0700");
  EXPECT_EQ(p.name, "Viewer 1");
  EXPECT_EQ(p.since, utc_time_text(s.clock.wall_us() / 1'000'000));
  EXPECT_EQ(pairs_load(s.folders.state).size(), 1u);
  EXPECT_EQ(s.w->bridge.known_viewers, std::vector<std::string>{"abcd-ef01"});
  EXPECT_EQ(s.engine.controls, (std::vector<std::pair<std::string, std::string>>{{"pair", "1.2.3"},
                                                                                 {"address", "rotating"}}));
  EXPECT_EQ(s.engine.address_key_count, 1);  // the pair's address reaches the engine
  // The session ends: the record goes, input and clipboard are allowed again.
  s.events();
  s.engine.session_down();
  EXPECT_FALSE(s.w->bridge.session);
  EXPECT_EQ(s.engine.input_allowed, 1);
  EXPECT_EQ(s.engine.clipboard_allowed, 1);
  EXPECT_EQ(Hosting::kinds(s.events()), "status");
}

TEST(SessionUp, FixedModeKnowsTheViewerButStoresNoPair) {
  Session s(false);
  s.ask(1);
  s.accept(1, true);
  EXPECT_TRUE(s.w->bridge.pairs.empty());
  EXPECT_EQ(s.w->bridge.known_viewers, std::vector<std::string>{"abcd-ef01"});
  EXPECT_NE(s.folders.read("settings.json").find("abcd-ef01"), std::string::npos);
  EXPECT_EQ(s.engine.controls, (std::vector<std::pair<std::string, std::string>>{{"address", "fixed"}}));
}

TEST(SessionUp, RememberNoForgetsAStoredPair) {
  Session s;
  s.w->bridge.pairs.push_back(Pair{"p-abcd-ef01", "abcd-ef01", "", std::string(64, 'c'), "n", "d", "s"});
  s.ask(1);
  s.accept(1, false);
  EXPECT_TRUE(s.w->bridge.pairs.empty());
  EXPECT_EQ(json::compact_text(bridge_status_event(*s.w)), testing::status_text_rebuilt(*s.w));
  EXPECT_NE(json::compact_text(bridge_status_event(*s.w)).find("\"returning\":[]"), std::string::npos);
  EXPECT_EQ(pairs_load(s.folders.state).size(), 0u);
  EXPECT_EQ(s.engine.controls.front(), (std::pair<std::string, std::string>{"pair", ""}));
}

TEST(SessionUp, AViewerBackByItsPairAddressKeepsThePair) {
  Session s;
  const std::string secret(64, 'd');
  s.w->bridge.pairs.push_back(Pair{"p-abcd-ef01", "abcd-ef01", "", secret, "n", "d", "s"});
  const uint32_t minute = pairs_minute_of(static_cast<int64_t>(s.clock.wall_us() / 1000));
  Key32 key = *pairs_parse_key_hex(secret);
  const uint64_t now = clock_now_us();
  RequestEntry& e = s.engine.add_request(1, now, now + 60'000'000, "abcd-ef01");
  e.info.dialed = rv_minute_address(key.data(), kPairAddressKind, minute + 1, 3);
  s.engine.approve(1);
  s.accept(1, true);
  const auto logged = s.folders.logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "came back by its pair: the pair stays as it was"), logged.end());
  EXPECT_EQ(s.w->bridge.pairs[0].name, "n");
  EXPECT_FALSE(std::filesystem::exists(s.folders.state / "pairs.json"));
}

TEST(SessionUp, NoRoomForAnEightyFirstPair) {
  Session s;
  for (int i = 0; i < 80; ++i)
    s.w->bridge.pairs.push_back(Pair{"p" + std::to_string(i), "k" + std::to_string(i), "", std::string(64, 'e'), "", "", ""});
  s.ask(1);
  s.accept(1, true);
  EXPECT_EQ(s.w->bridge.pairs.size(), 80u);
  const auto logged = s.folders.logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "80, computers are allowed back already: no more"), logged.end());
  EXPECT_EQ(s.engine.controls, (std::vector<std::pair<std::string, std::string>>{{"address", "rotating"}}));
}

TEST(SessionUp, AnAnswerToAnotherViewerDoesNotApply) {
  Session s;
  RequestInfo info = s.ask(1);
  info.password_login = 1;  // came in with the password after all
  s.engine.session_viewer_override = info;
  ASSERT_EQ(bridge_answer(*s.w, request_name(s.w->worker_generation, 1), true, {"view"}, true, "Ann").code, 0);
  EXPECT_EQ(s.session().find("perms")->as_array().size(), 3u);
  EXPECT_TRUE(s.session().find("viewer_name")->is_null());
  EXPECT_TRUE(s.w->bridge.pairs.empty());
}

TEST(AgentName, SetsTheSessionsAgentAndAlwaysReports) {
  Session s;
  bridge_on_agent_name(s.w, "Helper");  // no session: only the status again
  EXPECT_EQ(Hosting::kinds(s.events()), "status");
  s.ask(1);
  s.accept(1, std::nullopt);
  bridge_on_agent_name(s.w, "Helper\xff");
  EXPECT_EQ(text(s.session(), "agent_name"), "Helper\xEF\xBF\xBD");
  bridge_on_agent_name(s.w, nullptr);
  EXPECT_EQ(text(s.session(), "agent_name"), "");
}

TEST(EndSession, OnlyTheCurrentInstanceAndEpoch) {
  Session s;
  s.ask(1);
  s.accept(1, std::nullopt);
  const std::string instance = s.w->endpoint_instance;
  s.command(R"({"t":"end_session_if_current","instance":"0123456789abcdef0123456789abcdef","epoch":"41"})");
  s.command(R"({"t":"end_session_if_current","instance":")" + instance + R"(","epoch":"40"})");
  EXPECT_EQ(std::count(s.engine.calls.begin(), s.engine.calls.end(), "end_session_if_current 41"), 0);
  s.command(R"({"t":"end_session_if_current","instance":")" + instance + R"(","epoch":"41"})");
  EXPECT_EQ(s.engine.calls.back(), "end_session_if_current 41");
  s.command(R"({"t":"end_session"})");
  EXPECT_EQ(s.engine.calls.back(), "end_session");
}

}  // namespace
}  // namespace quil::host

namespace quil::host {
namespace {

TEST(Admission, AReturningPairIsLetInWithoutAsking) {
  testing::Hosting h;
  h.start();
  const std::string secret(64, 'd');
  RequestInfo in{};
  std::snprintf(in.fingerprint, sizeof in.fingerprint, "abcd-ef01");
  in.viewer_key[0] = 9;
  h.w->bridge.pairs.push_back(Pair{"p-abcd-ef01", "abcd-ef01", hex_encode(in.viewer_key, 32), secret, "n", "d", "s"});
  const uint32_t minute = pairs_minute_of(static_cast<int64_t>(h.clock.wall_us() / 1000));
  in.dialed = rv_minute_address(pairs_parse_key_hex(secret)->data(), kPairAddressKind, minute - 2, 0);
  EXPECT_EQ(bridge_on_admission(h.w, &in), 1);
  RequestInfo other_key = in;
  other_key.viewer_key[0] = 10;
  EXPECT_EQ(bridge_on_admission(h.w, &other_key), 0);
  RequestInfo stale = in;
  stale.dialed = rv_minute_address(pairs_parse_key_hex(secret)->data(), kPairAddressKind, minute - 3, 0);
  EXPECT_EQ(bridge_on_admission(h.w, &stale), 0);
  h.w->bridge.address_rotating = false;
  EXPECT_EQ(bridge_on_admission(h.w, &in), 0);
  h.w->temporary = true;  // a temporary state admits only through its assistance
  EXPECT_EQ(bridge_on_admission(h.w, &in), -1);
}

}  // namespace
}  // namespace quil::host
