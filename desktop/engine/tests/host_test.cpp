// The in-process host's callbacks over a fake native host: the status kinds, the session callback's
// pair outcomes and blocked end, the incoming queue's engine callbacks with a recording app shell,
// the answer's early errors, the unattended password's refusals and the relay endpoint.
#include "quil/desktop/engine/host.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/incoming.h"

namespace quil::desktop {
namespace {

using test::EngineFixture;

std::vector<json::Value> events_named(test::Recorder& r, std::string_view name) {
  std::lock_guard lock(r.m);
  std::vector<json::Value> out;
  for (auto& [n, text] : r.events)
    if (n == name) out.push_back(*json::parse(text));
  return out;
}

// ---- Status and agent name

TEST(HostStatusCallback, KindsChangeTheStateAndTellTheFrontEnd) {
  struct Case {
    uint32_t kind;
    const char* text;
    std::string address;
    uint8_t mode;
    std::optional<std::string> rotates_at;
    size_t host_events;
  } cases[] = {
      {12, "123456789 1700000000500", "123456789", 1, "2023-11-14T22:13:21Z", 1},
      {12, "123456789\t1700000000000", "123456789", 1, "2023-11-14T22:13:20Z", 1},
      {12, "123456789 0", "123456789", 0, std::nullopt, 1},
      {12, "123456789", "123456789", 0, std::nullopt, 1},
      {12, "123456789 +5", "123456789", 1, "1970-01-01T00:00:01Z", 1},
      {12, "123456789 -5", "123456789", 0, std::nullopt, 1},
      {12, "123456789 99999999999999999999", "123456789", 0, std::nullopt, 1},
      {12, "000000000 1700000000500", "", 2, "2023-11-14T22:13:21Z", 1},
      {12, "12a34\xe2\x80\x83" "5", "1234", 1, "1970-01-01T00:00:01Z", 1},
      {7, "refused", "", 2, std::nullopt, 0},
      {40, "pad", "", 2, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    HostState& h = f.host();
    native_on_host_status(&h, c.kind, c.text);
    auto m = host_with_main(h, [](MainState& s) { return std::make_tuple(s.address, s.reported_mode, s.address_rotates_at); });
    EXPECT_EQ(std::get<0>(m), c.address) << c.text;
    EXPECT_EQ(std::get<1>(m), c.mode) << c.text;
    EXPECT_EQ(std::get<2>(m), c.rotates_at) << c.text;
    EXPECT_EQ(events_named(*f.recorder, "engine-host").size(), c.host_events) << c.text;
    EXPECT_FALSE(f.recorder->emitted_under_lock);
  }
}

// The engine's word on a password login it turned away, or a blocked viewer asking again, goes to this
// computer's security history with the viewer's id (none for a viewer without one); nothing else does.
TEST(HostStatusCallback, RefusalsReachTheSecurityHistory) {
  const std::pair<const char*, const char*> cases[] = {
      {"неверный пароль от зрителя 4242", R"({"address":"4242","kind":"password_refused","subject":null})"},
      {"вход по паролю, которого здесь нет, от зрителя 17", R"({"address":"17","kind":"password_stale","subject":null})"},
      {"заблокированный зритель 0 снова просит вход", R"({"address":null,"kind":"blocked_retry","subject":null})"},
      // As the engine words them now: where the viewer came from, and the name it gives itself last
      // (which may hold anything, the words' own markers too).
      {"неверный пароль от зрителя 4242, адрес 192.0.2.7:50321, имя: my laptop, адрес 1",
       R"({"address":"4242","from":"192.0.2.7:50321","kind":"password_refused","subject":"my laptop, адрес 1"})"},
      {"заблокированный зритель 0 снова просит вход, адрес [2001:db8::1]:9, имя: ",
       R"({"address":null,"from":"[2001:db8::1]:9","kind":"blocked_retry","subject":null})"},
      {"вход по паролю, которого здесь нет, от зрителя 17, адрес <script>, имя: x",
       R"({"address":"17","kind":"password_stale","subject":"x"})"},
      // With the key it presented, and where it came from as not proven.
      {"заблокированный зритель снова просит вход, ключ 0a1b-2c3d-4e5f, непроверенный адрес 127.0.0.99:58102, имя: "
       "office-printer",
       R"({"address":null,"from_unverified":"127.0.0.99:58102","key":"0a1b-2c3d-4e5f","kind":"blocked_retry","subject":"office-printer"})"},
      {"удалённая сторона отклонила запрос", nullptr},
  };
  for (const auto& [text, event] : cases) {
    EngineFixture f;
    native_on_host_status(&f.host(), KVX_STATUS_REFUSED, text);
    auto got = events_named(*f.recorder, "engine-security");
    ASSERT_EQ(got.size(), event ? 1u : 0u) << text;
    if (event) {
      EXPECT_EQ(json::to_text(got[0]), event);
    }
    EXPECT_TRUE(events_named(*f.recorder, "engine-host").empty());
    EXPECT_FALSE(f.recorder->emitted_under_lock);
  }
  // With the stored password locked away, a password login turned away for want of one is told as a
  // password that could not be read; the other refusals stay what they are.
  for (const auto& [text, kind] : {std::pair{"вход по паролю, которого здесь нет, от зрителя 17", "password_locked"},
                                   std::pair{"неверный пароль от зрителя 4242", "password_refused"},
                                   std::pair{"заблокированный зритель 0 снова просит вход", "blocked_retry"}}) {
    EngineFixture f;
    HostState& h = f.host();
    host_with_main(h, [](MainState& m) { m.password_locked = true; });
    native_on_host_status(&h, KVX_STATUS_REFUSED, text);
    auto got = events_named(*f.recorder, "engine-security");
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_EQ(got[0].find("kind")->as_string(), kind) << text;
    EXPECT_FALSE(f.recorder->emitted_under_lock);
  }
  EXPECT_EQ(host_security_event_json({"password_session", "ann", "123456789", "192.0.2.7:1"}),
            R"({"address":"123456789","from":"192.0.2.7:1","kind":"password_session","subject":"ann"})");
}

TEST(HostStatusCallback, RegisteredAndLostAndTheRequestsEnd) {
  EngineFixture f;
  HostState& h = f.host();
  native_on_host_status(&h, 1, "123 456 789");
  auto online = host_with_main(h, [](MainState& m) { return std::make_pair(m.online, m.permanent_id); });
  EXPECT_TRUE(online.first);
  EXPECT_EQ(online.second, "123456789");
  native_on_host_status(&h, 1, "no digits");  // keeps the id
  native_on_host_status(&h, 2, nullptr);
  online = host_with_main(h, [](MainState& m) { return std::make_pair(m.online, m.permanent_id); });
  EXPECT_FALSE(online.first);
  EXPECT_EQ(online.second, "123456789");
  auto host = events_named(*f.recorder, "engine-host");
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[0].find("permanent_id")->as_string(), "123456789");

  // Kind 13: the engine's round trip to the rendezvous server, shown while online and only when
  // measured; a text that is no number, or the lost server, makes it unknown again.
  const auto rtt_shown = [&] { return json::to_text(*events_named(*f.recorder, "engine-host").back().find("rtt_ms")); };
  const std::pair<std::pair<uint32_t, const char*>, const char*> steps[] = {
      {{1, "123 456 789"}, "null"}, {{13, "42"}, "42"},  {{13, "0"}, "0"},   {{13, "-1"}, "null"},
      {{13, "17"}, "17"},           {{2, nullptr}, "null"}, {{1, "123 456 789"}, "null"}, {{13, "99999999999"}, "null"},
  };
  for (const auto& [status, shown] : steps) {
    native_on_host_status(&h, status.first, status.second);
    EXPECT_EQ(rtt_shown(), shown) << status.first << " " << (status.second ? status.second : "");
  }
  native_on_host_status(&h, 2, nullptr);

  // Kind 11: the waiting request went; "истекло" anywhere makes it a timeout. The event leaves with
  // the main lock released.
  for (const auto& [text, reason] : {std::pair<const char*, const char*>{"запрос истекло (60 с)", "timeout"},
                                     {"viewer went", "cancelled"}}) {
    host_with_main(h, [](MainState& m) {
      m.head_req = "q-1";
      m.viewer_ticket = host::VerifiedTicket{"ann", 3, false};
    });
    f.recorder->events.clear();
    native_on_host_status(&h, 11, text);
    auto gone = events_named(*f.recorder, "engine-incoming");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(json::to_text(gone[0]), std::string(R"({"reason":")") + reason + R"(","req":"q-1","type":"gone"})");
    EXPECT_EQ(events_named(*f.recorder, "engine-host").size(), 1u);
    EXPECT_FALSE(host_with_main(h, [](MainState& m) { return m.head_req || m.viewer_ticket; }));
  }
  EXPECT_FALSE(f.recorder->emitted_under_lock);
  f.recorder->events.clear();
  native_on_host_status(&h, 11, "again");  // no request: the host's event alone
  EXPECT_TRUE(events_named(*f.recorder, "engine-incoming").empty());
  EXPECT_EQ(events_named(*f.recorder, "engine-host").size(), 1u);

  // A host whose start failed ignores every call.
  h.live = false;
  f.recorder->events.clear();
  native_on_host_status(&h, 2, nullptr);
  EXPECT_TRUE(f.recorder->events.empty());
}

TEST(HostStatusCallback, AgentNameOnlyWithASession) {
  EngineFixture f;
  HostState& h = f.host();
  native_on_agent_name(&h, "helper");
  EXPECT_FALSE(host_with_main(h, [](MainState& m) { return m.session.has_value(); }));
  EXPECT_EQ(events_named(*f.recorder, "engine-host").size(), 1u);
  host_with_main(h, [](MainState& m) { m.session = json::Value(json::Object{}); });
  native_on_agent_name(&h, "bad \xff name");
  auto session = host_with_main(h, [](MainState& m) { return *m.session; });
  EXPECT_EQ(session.find("agent_name")->as_string(), "bad \xef\xbf\xbd name");
  EXPECT_EQ(events_named(*f.recorder, "engine-host").back().find("session")->find("agent_name")->as_string(),
            "bad \xef\xbf\xbd name");
}

// ---- Session

struct FakeSession final : NativeSessionCalls {
  std::optional<RequestInfo> info;
  uint64_t id = 77;
  Key32 secret{}, viewer{};
  std::vector<std::pair<std::string, std::string>> controls;
  bool ended = false, allowed = false;
  bool request_info(RequestInfo& out) override {
    if (info) out = *info;
    return info.has_value();
  }
  uint64_t current_id() override { return id; }
  bool pair_material(Key32& s, Key32& v) override {
    s = secret;
    v = viewer;
    return true;
  }
  void send_control(const char* name, const char* value) override { controls.emplace_back(name, value); }
  void end_session() override { ended = true; }
  void allow_input_and_clipboard() override { allowed = true; }
  bool sent(std::string_view name) const {
    return std::any_of(controls.begin(), controls.end(), [&](const auto& c) { return c.first == name; });
  }
};

constexpr const char* kFingerprint = "aaaa-bbbb-cccc";

RequestInfo viewer_info(const char* fingerprint = kFingerprint, uint32_t password = 0) {
  RequestInfo i{};
  std::strncpy(i.fingerprint, fingerprint, sizeof i.fingerprint - 1);
  std::strncpy(i.viewer_name, "laptop", sizeof i.viewer_name - 1);
  std::strncpy(i.code, "123 456", sizeof i.code);
  i.viewer_key[0] = 9;
  i.dialed = 123456789;
  i.password_login = password;
  return i;
}

Pair pair_number(size_t n) {
  uint8_t secret[32] = {};
  std::memcpy(secret, &n, sizeof n);
  secret[31] = 1;
  return Pair{"p-" + std::to_string(n), "k-" + std::to_string(n), std::string(64, 'b'), hex_encode(secret, 32), "n", "d", "s"};
}

struct SessionFixture : EngineFixture {
  HostState& h = host();
  FakeSession native;
  SessionFixture() {
    native.info = viewer_info();
    native.secret[0] = 0x5a;
    native.viewer[0] = 9;
  }
  // The person accepted the head with these permissions and remember choice.
  void answered(std::vector<std::string> perms, uint8_t remember, size_t pairs, bool owner, bool rotating = true) {
    host_with_main(h, [&](MainState& m) {
      IncomingRequest q;
      q.info = *native.info;
      q.number = 5;
      m.answered = q;
      m.permissions = std::move(perms);
      m.remember = remember;
      m.viewer_fingerprint = kFingerprint;
      m.rotating = rotating;
      for (size_t i = 0; i < pairs; ++i) host::pairs_upsert(m.pairs, pair_number(i));
      if (owner) m.owner_binding = host::Entry{host::OwnerDiscoveryKind::v1, "acc", std::string(64, 'a'), std::string(64, 'c')};
    });
  }
  bool paired() {
    return host_with_main(h, [](MainState& m) { return host::pairs_contains_key(m.pairs, kFingerprint); });
  }
  json::Value session() {
    return host_with_main(h, [](MainState& m) { return m.session.value_or(json::Value()); });
  }
};

TEST(SessionCallback, PairOutcomesByRoomOwnerAndMode) {
  struct Case {
    const char* what;
    size_t pairs;
    bool owner, rotating, stored;
    const char* log;
  } cases[] = {
      {"78 pairs and an owner: room for one more", 78, true, true, true, nullptr},
      {"79 pairs and an owner: the owner's key needs the last place", 79, true, true, false, nullptr},
      {"80 pairs, no owner: full", 80, false, true, false, "80, computers are allowed back already: no more"},
      {"fixed addresses: no pair", 0, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    f.answered({"view", "input"}, 1, c.pairs, c.owner, c.rotating);
    native_session_changed(f.h, true, &f.native);
    EXPECT_EQ(f.paired(), c.stored) << c.what;
    EXPECT_EQ(f.native.sent("pair"), c.stored) << c.what;
    EXPECT_TRUE(f.native.sent("address")) << c.what;
    EXPECT_EQ(f.native.controls.back().second, c.rotating ? "rotating" : "fixed") << c.what;
    if (c.log) {
      EXPECT_NE(f.log().find(c.log), std::string::npos) << c.what;
    }
    const json::Value s = f.session();
    EXPECT_EQ(json::to_text(*s.find("perms")), R"(["view","input"])") << c.what;
    EXPECT_EQ(s.find("epoch")->as_string(), "77");
    EXPECT_EQ(s.find("viewer_name")->as_string(), "laptop");
    EXPECT_FALSE(f.recorder->emitted_under_lock);
    if (c.stored) {
      auto pairs = host::pairs_from_json_text(test::slurp(f.h.folder / "pairs.json"));
      ASSERT_EQ(pairs.size(), c.pairs + 1) << c.what;
      EXPECT_EQ(pairs.back().id, std::string("p-") + kFingerprint);
      EXPECT_EQ(pairs.back().secret.substr(0, 2), "5a");
    }
  }
}

TEST(SessionCallback, RememberNoRevokesAndKnownViewersGrow) {
  SessionFixture f;
  f.answered({"view", "files"}, 0, 0, false);
  host_with_main(f.h, [](MainState& m) {
    Pair p = pair_number(1);
    p.key = kFingerprint;
    host::pairs_upsert(m.pairs, p);
  });
  native_session_changed(f.h, true, &f.native);
  EXPECT_FALSE(f.paired());
  ASSERT_TRUE(f.native.sent("pair"));
  EXPECT_EQ(f.native.controls.front(), std::make_pair(std::string("pair"), std::string()));
  EXPECT_EQ(json::to_text(*f.session().find("perms")), R"(["view","files","clipboard"])");
  auto known = host_with_main(f.h, [](MainState& m) { return m.known_viewers; });
  EXPECT_EQ(known, std::vector<std::string>{kFingerprint});
}

TEST(SessionCallback, PasswordLoginGetsEveryPermissionAndNoPair) {
  SessionFixture f;
  f.native.info = viewer_info(kFingerprint, 1);
  f.native.info->viewer_id = 771004239;
  std::strcpy(f.native.info->address, "192.0.2.7:50321");
  f.answered({"view"}, 1, 0, false);  // an answer for another request does not apply to a password login
  native_session_changed(f.h, true, &f.native);
  EXPECT_EQ(json::to_text(*f.session().find("perms")), R"(["view","input","clipboard","files"])");
  EXPECT_FALSE(f.paired());
  EXPECT_FALSE(f.native.sent("pair"));
  // This computer's security history hears who came in by the password: its key, and the network
  // address the session came up with.
  auto security = events_named(*f.recorder, "engine-security");
  ASSERT_EQ(security.size(), 1u);
  EXPECT_EQ(json::to_text(security[0]),
            R"({"address":"771004239","from":"192.0.2.7:50321","key":"aaaa-bbbb-cccc","kind":"password_session","subject":"laptop"})");
  EXPECT_FALSE(f.recorder->emitted_under_lock);
}

TEST(SessionCallback, AGrantsAdmissionGivesItsPermissionsOnlyWhenItCarriesSome) {
  for (bool carries : {true, false}) {
    SessionFixture f;
    host_with_main(f.h, [&](MainState& m) {
      m.admitted = std::make_pair(*f.native.info, carries ? std::vector<std::string>{"view", "input"}
                                                         : std::vector<std::string>{});
    });
    native_session_changed(f.h, true, &f.native);
    EXPECT_EQ(json::to_text(*f.session().find("perms")),
              carries ? R"(["view","input"])" : R"(["view","input","clipboard","files"])");
    EXPECT_FALSE(host_with_main(f.h, [](MainState& m) { return m.admitted.has_value(); }));
  }
}

TEST(SessionCallback, ABlockedViewerIsEndedRightAfterItCameUp) {
  SessionFixture f;
  host_with_main(f.h, [](MainState& m) {
    m.blocked.push_back(host::Block{"b-1", kFingerprint, std::string(64, '0'), std::nullopt, "laptop", "s", false});
  });
  f.answered({"view"}, 1, 0, false);
  native_session_changed(f.h, true, &f.native);
  EXPECT_TRUE(f.native.ended);
  EXPECT_FALSE(f.native.sent("address"));
  EXPECT_FALSE(f.paired());
  EXPECT_NE(f.log().find("a blocked account came in with the password: the session ends"), std::string::npos);
}

TEST(SessionCallback, TheEndDropsTheRequestsAndAllowsInputAgain) {
  SessionFixture f;
  native_session_changed(f.h, true, &f.native);
  host_with_main(f.h, [](MainState& m) { m.queue.emplace_back(); });
  f.recorder->events.clear();
  native_session_changed(f.h, false, &f.native);
  EXPECT_TRUE(f.native.allowed);
  EXPECT_TRUE(host_with_main(f.h, [](MainState& m) { return m.queue.empty() && !m.session; }));
  EXPECT_TRUE(events_named(*f.recorder, "engine-incoming").empty());
  EXPECT_EQ(events_named(*f.recorder, "engine-host").size(), 1u);
}

// ---- The incoming queue's callbacks

struct Shell final : IncomingHooks {
  bool focused = false;
  uint64_t revision = 0;
  std::vector<std::string> calls;
  bool main_window_focused() override { return focused; }
  void incoming_window_schedule_show(json::Value payload) override {
    calls.push_back("show " + payload.find("request")->find("req")->as_string() + " queued " +
                    std::to_string(payload.find("queued")->as_u64()));
  }
  void incoming_window_release(std::string_view req) override { calls.push_back("release " + std::string(req)); }
  void incoming_window_reset() override { calls.push_back("reset"); }
  bool incoming_is_presented(std::string_view, std::string_view) override { return true; }
  std::optional<json::Value> incoming_payload_from_request(const json::Value& request) override {
    json::Value out = request;
    out.set("window_revision", std::to_string(++revision));
    return out;
  }
  void play_chime() override { calls.push_back("chime"); }
};

RequestEntry arriving(uint64_t number, const char* fingerprint = kFingerprint) {
  RequestEntry r{};
  r.request_id = number;
  r.confirmed_us = clock_now_us();
  r.deadline_us = r.confirmed_us + 240'000'000;  // held
  r.info = viewer_info(fingerprint);
  return r;
}

int publish(HostState& h, RequestEntry r) { return incoming_publish_request(&h, &r); }

struct QueueCallbacks : EngineFixture {
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  HostState& h = with_shell();
  HostState& with_shell() {
    app.incoming = shell;
    return host();
  }
  std::vector<json::Value> incoming() { return events_named(*recorder, "engine-incoming"); }
};

TEST(IncomingCallbacks, TheMainWindowGetsTheHeadWithItsRevisionAndABurstStaysThere) {
  QueueCallbacks f;
  f.shell->focused = true;
  EXPECT_EQ(incoming_publish_request(&f.h, nullptr), 0);
  ASSERT_EQ(publish(f.h, arriving(3)), -1);
  f.shell->focused = false;  // a second request keeps the first's surface
  ASSERT_EQ(publish(f.h, arriving(4)), -1);
  ASSERT_EQ(publish(f.h, arriving(4)), -1);  // the same again: an update
  auto ev = f.incoming();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].find("type")->as_string(), "incoming");
  EXPECT_FALSE(ev[0].find("window")->as_bool());
  EXPECT_EQ(ev[1].find("type")->as_string(), "update");
  EXPECT_EQ(ev[1].find("request")->find("window_revision")->as_string(), "1");
  EXPECT_EQ(ev[2].find("type")->as_string(), "incoming");
  EXPECT_FALSE(ev[2].find("window")->as_bool());
  EXPECT_EQ(ev[2].find("request")->find("queue_size")->as_u64(), 2u);
  EXPECT_EQ(ev[4].find("type")->as_string(), "update");
  ASSERT_NE(ev[4].find("window"), nullptr);
  EXPECT_FALSE(ev[4].find("window")->as_bool());
  EXPECT_EQ(ev[4].find("request")->find("req")->as_string(), ev[2].find("request")->find("req")->as_string());
  EXPECT_EQ(std::count(f.shell->calls.begin(), f.shell->calls.end(), "chime"), 2);
  EXPECT_FALSE(f.recorder->emitted_under_lock);
}

// Requests put in the main window before its page listened were heard by nobody: the page, once it
// listens, hears them again in the queue's order; those of the request window are not announced to it.
TEST(IncomingCallbacks, TheMainPageHearsWhatCameBeforeItListened) {
  QueueCallbacks f;
  EXPECT_FALSE(incoming_announce_to_main(f.h));
  f.shell->focused = true;
  ASSERT_EQ(publish(f.h, arriving(3)), -1);
  ASSERT_EQ(publish(f.h, arriving(4)), -1);
  const size_t before = f.incoming().size();
  EXPECT_TRUE(incoming_announce_to_main(f.h));
  auto ev = f.incoming();
  ASSERT_EQ(ev.size(), before + 2);
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& e = ev[before + i];
    EXPECT_EQ(e.find("type")->as_string(), "incoming");
    EXPECT_FALSE(e.find("window")->as_bool());
    EXPECT_NE(e.find("request")->find("window_revision"), nullptr);
    EXPECT_EQ(e.find("request")->find("req")->as_string(), ev[i == 0 ? 0 : 2].find("request")->find("req")->as_string());
  }
  EXPECT_FALSE(f.recorder->emitted_under_lock);
  // Gone over to the request window (the page lost its process): nothing is announced to the page.
  QueueCallbacks g;
  ASSERT_EQ(publish(g.h, arriving(5)), -1);
  const size_t was = g.incoming().size();
  EXPECT_FALSE(incoming_announce_to_main(g.h));
  EXPECT_EQ(g.incoming().size(), was);
}

TEST(IncomingCallbacks, RequestWindowFifthRefusedGoneAndClearedInOrder) {
  QueueCallbacks f;
  for (uint64_t n : {7, 5, 6, 8}) ASSERT_EQ(publish(f.h, arriving(n)), -1);
  const size_t events = f.incoming().size();
  const size_t calls = f.shell->calls.size();
  EXPECT_EQ(publish(f.h, arriving(9)), 0);  // a fifth: silently refused
  EXPECT_EQ(f.incoming().size(), events);
  EXPECT_EQ(f.shell->calls.size(), calls);
  EXPECT_EQ(f.shell->calls[0], "chime");
  EXPECT_EQ(f.shell->calls[1], "show " + incoming_req(f.h.instance, 7) + " queued 0");
  EXPECT_EQ(f.shell->calls.back(), "show " + incoming_req(f.h.instance, 5) + " queued 3");
  // A blocked viewer is refused silently too.
  host_with_main(f.h, [](MainState& m) {
    m.blocked.push_back(host::Block{"b", "dddd-dddd-dddd", std::string(64, '0'), std::nullopt, "x", "s", false});
    m.queue.pop_back();
  });
  EXPECT_EQ(publish(f.h, arriving(10, "dddd-dddd-dddd")), 0);

  // A number that was never queued still gives its "gone"; outcome 9 reads as "cancelled".
  f.recorder->events.clear();
  incoming_on_gone(&f.h, 42, 9);
  auto gone = f.incoming();
  ASSERT_EQ(gone.size(), 1u);  // the head goes to the request window again: no event for it
  EXPECT_EQ(json::to_text(gone[0]),
            R"({"reason":"cancelled","req":")" + incoming_req(f.h.instance, 42) + R"(","type":"gone"})");

  f.recorder->events.clear();
  f.shell->calls.clear();
  incoming_clear_queue(f.h);
  std::vector<std::string> reqs;
  for (const auto& e : f.incoming()) {
    EXPECT_EQ(e.find("reason")->as_string(), "cancelled");
    reqs.push_back(e.find("req")->as_string());
  }
  EXPECT_EQ(reqs, (std::vector<std::string>{incoming_req(f.h.instance, 5), incoming_req(f.h.instance, 6),
                                             incoming_req(f.h.instance, 7)}));
  EXPECT_EQ(f.shell->calls.front(), "release " + reqs[0]);
  f.recorder->events.clear();
  EXPECT_EQ(publish(f.h, arriving(11)), 0);
  incoming_on_gone(&f.h, 11, 0);
  EXPECT_TRUE(f.recorder->events.empty());
}

TEST(IncomingCallbacks, AdmissionRefusesBlockedAndLeavesOthersToTheRules) {
  QueueCallbacks f;
  const RequestInfo plain = viewer_info();
  EXPECT_EQ(incoming_admission(&f.h, &plain), -1);  // no native host yet
  {
    std::lock_guard lock(f.h.native_lock);
    f.h.native = reinterpret_cast<HostEngine*>(&f.h);  // compared with null only on these paths
  }
  EXPECT_EQ(incoming_admission(&f.h, &plain), 0);
  const RequestInfo password = viewer_info(kFingerprint, 1);
  EXPECT_EQ(incoming_admission(&f.h, &password), 0);
  host_with_main(f.h, [](MainState& m) {
    m.blocked.push_back(host::Block{"b", kFingerprint, std::string(64, '0'), std::nullopt, "x", "s", false});
  });
  EXPECT_EQ(incoming_admission(&f.h, &password), -1);
  std::lock_guard lock(f.h.native_lock);
  f.h.native = nullptr;
}

// ---- Commands without the engine

TEST(IncomingAnswer, NoHostAndNotTheHeadAreRefusedBeforeTheEngine) {
  QueueCallbacks f;
  Engine engine(f.app);
  EXPECT_EQ(incoming_answer_native(engine, "q-x", true, {"view"}, 2, std::nullopt).error(), "host-unavailable");
  EXPECT_EQ(incoming_mark_shown(engine, "q-x", "1").error(), "host-unavailable");
  for (uint64_t n : {1, 2}) ASSERT_EQ(publish(f.h, arriving(n)), -1);
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &f.h;
    slot->native = reinterpret_cast<HostEngine*>(&f.h);  // never reached: the queue answers first
  });
  EXPECT_EQ(incoming_answer_native(engine, incoming_req(f.h.instance, 2), true, {"view"}, 1, std::nullopt).error(),
            "request-stale");
  EXPECT_FALSE(host_with_main(f.h, [](MainState& m) { return m.answered.has_value(); }));
  engine.host.with([](auto& slot) { slot.reset(); });
}

TEST(UnattendedPassword, RefusedWithoutAHostOrOverTheEnginesLimit) {
  EngineFixture f;
  HostState& h = f.host();
  EXPECT_EQ(set_unattended_password(h, SecretBytes("pw", 2)).error(), "host-unavailable");
  {
    std::lock_guard lock(h.native_lock);
    h.native = reinterpret_cast<HostEngine*>(&h);  // the refusals come before any engine call
  }
  EXPECT_EQ(set_unattended_password(h, SecretBytes(std::string(128, 'p').data(), 128)).error(), "invalid-password");
  EXPECT_EQ(set_unattended_password(h, SecretBytes("a\0b", 3)).error(), "invalid-password");
  EXPECT_FALSE(host_with_main(h, [](MainState& m) { return m.password.has_value(); }));
  std::lock_guard lock(h.native_lock);
  h.native = nullptr;
}

// ---- The complaint that goes with a block

struct Services final : HostServices {
  std::optional<std::string> fail;
  std::vector<std::pair<std::vector<uint8_t>, std::optional<std::string>>> complaints;
  bool signed_in() override { return true; }
  bool signed_in_as(std::string_view) override { return false; }
  std::string app_id() override { return "quilmar-app.desktop"; }
  std::optional<SecretBytes> read_secret(std::string_view) override { return std::nullopt; }
  tl::expected<void, std::string> put_secret(std::string_view, const SecretBytes&) override { return {}; }
  tl::expected<void, std::string> remove_secret(std::string_view) override { return {}; }
  int fetches = 0;  // the fetch "runs" until the test ends it
  void fetch_ticket_keys(HostState&) override { ++fetches; }
  void report_abuse(std::vector<uint8_t> ticket, std::optional<std::string> claimed,
                    std::function<void(tl::expected<void, std::string>)> done) override {
    complaints.emplace_back(std::move(ticket), std::move(claimed));
    if (fail)
      done(tl::unexpected(*fail));
    else
      done({});
  }
};

TEST(BlockComplaint, ReportedOnceTheServiceTookItElseLogged) {
  for (bool fails : {false, true}) {
    EngineFixture f;
    auto services = std::make_shared<Services>();
    if (fails) services->fail = "unauthorized";
    f.app.services = services;
    HostState& h = f.host();
    Block b{"b-1", kFingerprint, std::string(64, '0'), std::string("mallory"), "laptop", "s", false};
    native_add_block(h, b, BlockComplaint{{1, 2, 3}, "bank"});
    ASSERT_EQ(services->complaints.size(), 1u);
    EXPECT_EQ(services->complaints[0].first, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(services->complaints[0].second, "bank");
    const bool reported = host_with_main(h, [](MainState& m) { return m.blocked.at(0).reported; });
    EXPECT_EQ(reported, !fails);
    const auto saved = host::blocked_from_text(test::slurp(h.folder / "blocked.json"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].reported, !fails);
    EXPECT_EQ(events_named(*f.recorder, "engine-blocked").size(), fails ? 1u : 2u);
    EXPECT_EQ(f.log().find("the complaint did not reach the service: unauthorized") != std::string::npos, fails);
  }
  // Without a complaint nothing is sent.
  EngineFixture f;
  auto services = std::make_shared<Services>();
  f.app.services = services;
  HostState& h = f.host();
  native_add_block(h, Block{"b-2", "x", std::string(64, '0'), std::nullopt, "d", "s", false});
  EXPECT_TRUE(services->complaints.empty());
}

// A ticket signed with a key the host does not hold yet: the request waits without viewer details and
// one key fetch starts; once the keys are there, the refresh fills in the waiting request and the session.
TEST(TicketKeys, OneFetchThenTheRefreshFillsInTheViewer) {
  EngineFixture f;
  auto services = std::make_shared<Services>();
  f.app.services = services;
  HostState& h = f.host();
  account_server::HostTicketOrder o;
  o.nonce.fill(0x5a);
  o.host_id = 123456789;
  o.viewer_pk.fill(9);
  o.account_age_days = 400;
  o.name = "Ann";
  o.not_before = native_unix_now() - 60;
  o.not_after = native_unix_now() + 600;
  const std::vector<uint8_t> ticket = account_server::host_ticket_issue(o, account_server::test_ticket_signer());
  auto with_ticket = [&](uint64_t number) {
    RequestEntry r = arriving(number);
    std::fill(std::begin(r.info.viewer_key), std::end(r.info.viewer_key), 9);
    std::copy(ticket.begin(), ticket.end(), r.info.extra_data);
    r.info.extra_len = static_cast<uint32_t>(ticket.size());
    return r;
  };
  ASSERT_EQ(publish(h, with_ticket(1)), -1);
  ASSERT_EQ(publish(h, with_ticket(2)), -1);
  EXPECT_EQ(services->fetches, 1);  // the second found the fetch running
  auto first = events_named(*f.recorder, "engine-incoming").at(0);
  EXPECT_TRUE(first.find("request")->find("viewer_name")->is_null());

  host_with_main(h, [&](MainState& m) { m.ticket_keys = {account_server::test_ticket_signer().ticket_key()}; });
  f.recorder->events.clear();
  EXPECT_FALSE(incoming_refresh_locked(h));  // no session described
  auto updates = events_named(*f.recorder, "engine-incoming");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) {
    EXPECT_EQ(u.find("type")->as_string(), "update");
    EXPECT_EQ(u.find("request")->find("viewer_name")->as_string(), "Ann");
    EXPECT_EQ(u.find("request")->find("account_age_days")->as_u64(), 400u);
  }
  f.recorder->events.clear();
  EXPECT_FALSE(incoming_refresh_locked(h));  // already verified: nothing new
  EXPECT_TRUE(events_named(*f.recorder, "engine-incoming").empty());

  // A session whose ticket could not be checked gets its name once the keys are there.
  host_with_main(h, [&](MainState& m) {
    m.session = json::Value(json::Object{});
    m.session->set("viewer_name", "laptop");
    m.viewer_ticket.reset();
    m.ticket_material = TicketMaterial{ticket, {}, 123456789};
    std::fill(m.ticket_material->viewer_pk.begin(), m.ticket_material->viewer_pk.end(), 9);
  });
  EXPECT_TRUE(incoming_refresh_locked(h));
  EXPECT_EQ(host_with_main(h, [](MainState& m) { return m.session->find("viewer_name")->as_string(); }), "Ann");
}

// ---- Relay endpoint

TEST(RelayEndpoint, PortAfterTheLastColonOrNone) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
  } cases[] = {{"127.0.0.1:21700", "127.0.0.1", 21700}, {"rv.test", "rv.test", 0},   {"rv.test:+5", "rv.test", 5},
               {"rv.test:65536", "rv.test:65536", 0},   {"rv.test:", "rv.test:", 0}, {"rv.test:x1", "rv.test:x1", 0}};
  for (const auto& c : cases) {
    auto r = relay_endpoint_parse(c.text);
    EXPECT_EQ(r.host, c.host) << c.text;
    EXPECT_EQ(r.port, c.port) << c.text;
  }
  ::setenv("TERVANE_RV", "", 1);
  const ServerEndpoint fallback = native_relay_address();
  EXPECT_FALSE(fallback.host.empty());
  ::setenv("TERVANE_RV", "10.0.0.1:9", 1);
  EXPECT_EQ(native_relay_address().port, 9);
  ::unsetenv("TERVANE_RV");
  EXPECT_EQ(native_relay_address().host, fallback.host);
}

}  // namespace
}  // namespace quil::desktop
