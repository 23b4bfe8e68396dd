// Viewers' requests through the worker: the approve callback and its queue, the status reports, the
// outcome callback, the person's answers and request_shown, against the fake engine.
#include <gtest/gtest.h>

#include "hosting_fixture.h"
#include "quil/host/hosting/texts.h"

namespace quil::host {
namespace {

using testing::Hosting;
using testing::number;
using testing::text;

constexpr uint64_t kSecond = 1'000'000;

struct Requests : Hosting {
  Requests() { start(); events(); }
  // A request that arrived now and waits `wait_us` for the person.
  uint64_t ask(uint64_t id, uint64_t wait_us = 60 * kSecond, const char* fp = "aaaa-bbbb") {
    const uint64_t now = clock_now_us();
    engine.add_request(id, now, now + wait_us, fp);
    EXPECT_EQ(engine.approve(id), -1);
    return id;
  }
  std::string req(uint64_t id) { return request_name(w->worker_generation, id); }
};

TEST(Queue, PushRefusesDuplicatesZeroTheFloorAndAFifth) {
  RequestsState q;
  for (uint64_t id : {3, 4, 6}) EXPECT_TRUE(pending_push(q, {json::Value(json::Object{}), id}));
  EXPECT_FALSE(pending_push(q, {json::Value(), 4}));  // already queued
  EXPECT_FALSE(pending_push(q, {json::Value(), 0}));
  EXPECT_TRUE(pending_push(q, {json::Value(json::Object{}), 7}));
  EXPECT_FALSE(pending_push(q, {json::Value(), 8}));  // four wait already
  q.pending.clear();
  q.pending_floor = 7;
  EXPECT_FALSE(pending_push(q, {json::Value(), 7}));
  EXPECT_TRUE(pending_push(q, {json::Value(json::Object{}), 8}));
  q.session_up = true;
  EXPECT_FALSE(pending_push(q, {json::Value(), 9}));
}

// The status's array is written straight from the stored events: the same text as the events with
// their places set, for a queue of none to four, members that sort before, between and after the
// queue's, and a stored member of the same name as one of the queue's.
TEST(Queue, PendingTextIsTheEventsWithTheirPlaces) {
  RequestsState q;
  EXPECT_EQ(pending_events_text(q), "[]");
  json::Value first;
  first.set("awaiting_show", true);
  first.set("queue_size", uint64_t{99});
  first.set("req", "win-g-1");
  first.set("zeta", json::Array{json::Value("a\n")});
  ASSERT_TRUE(pending_push(q, {first, 1}));
  ASSERT_TRUE(pending_push(q, {json::Value(json::Object{}), 2}));
  json::Value third;
  third.set("queue_position_note", "x");
  third.set("queue", nullptr);
  ASSERT_TRUE(pending_push(q, {third, 3}));
  ASSERT_TRUE(pending_push(q, {first, 4}));
  for (size_t n = 4; n > 0; --n) {
    json::Array values;
    for (size_t i = 0; i < q.pending.size(); ++i) values.push_back(pending_event(q, i));
    EXPECT_EQ(pending_events_text(q), json::compact_text(json::Value(std::move(values)))) << n;
    EXPECT_EQ(number(*pending_head_event(q), "queue_position"), 1u);
    q.pending.pop_back();
  }
  EXPECT_FALSE(pending_head_event(q));
}

TEST(Approve, ThreeRequestsAnnounceOnlyTheHead) {
  Requests r;
  r.ask(1);
  r.ask(2);
  r.ask(3);
  auto ev = r.events();
  ASSERT_EQ(Hosting::kinds(ev), "incoming,status,incoming,status,incoming,status");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(ev[2 * i], "req"), r.req(1));
    EXPECT_EQ(number(ev[2 * i], "queue_size"), static_cast<uint64_t>(i + 1));
    EXPECT_EQ(number(ev[2 * i], "queue_position"), 1u);
    EXPECT_EQ(number(ev[2 * i], "queue_capacity"), 4u);
  }
  const json::Value& status = ev[5];
  EXPECT_EQ(json::compact_text(bridge_status_event(*r.w)), testing::status_text_rebuilt(*r.w));
  ASSERT_EQ(status.find("pending_requests")->as_array().size(), 3u);
  EXPECT_EQ(number(status.find("pending_requests")->as_array()[2], "queue_position"), 3u);
  // The head's event as the app reads it.
  const json::Value& head = ev[0];
  EXPECT_EQ(text(head, "worker_generation"), r.w->worker_generation);
  EXPECT_EQ(text(head, "viewer_device"), "Viewer 1");
  EXPECT_EQ(text(head, "viewer_address"), "101");
  EXPECT_EQ(text(head, "viewer_from"), "192.0.2.1:50321");
  EXPECT_EQ(text(head, "key"), "aaaa-bbbb");
  EXPECT_EQ(text(head, "sas"), "000001");
  EXPECT_EQ(text(head, "dialed"), "");
  EXPECT_EQ(text(head, "ticket"), "");
  EXPECT_EQ(number(head, "timeout_s"), 60u);
  EXPECT_EQ(number(head, "received_at"), r.clock.wall_us() / 1000);
  EXPECT_EQ(number(head, "deadline_at"), r.clock.wall_us() / 1000 + 60'000);
  EXPECT_TRUE(head.find("first_contact")->as_bool());
  EXPECT_EQ(head.find("awaiting_show"), nullptr);
}

TEST(Approve, HeldOnlyBeyondSixtySeconds) {
  for (uint64_t extra : {0, 1}) {
    Requests r;
    r.ask(1, 60 * kSecond + extra);
    auto ev = r.events();
    const json::Value* awaiting = ev[0].find("awaiting_show");
    EXPECT_EQ(awaiting != nullptr, extra == 1);
    EXPECT_EQ(ev[0].find("deadline_at") != nullptr, extra == 0);
    EXPECT_EQ(number(ev[0], "timeout_s"), 60u);
  }
}

TEST(Approve, FirstContactAndPaired) {
  struct Case {
    const char* key;
    bool known, paired, first;
  };
  for (const auto& c : {Case{"", false, false, true}, Case{"k1", true, false, false}, Case{"k1", false, true, false},
                        Case{"k1", false, false, true}}) {
    Requests r;
    if (c.known) r.w->bridge.known_viewers.push_back("k1");
    if (c.paired) r.w->bridge.pairs.push_back(Pair{"p-k1", "k1", "", std::string(64, 'a'), "n", "d", "s"});
    r.ask(1, 60 * kSecond, c.key);
    auto ev = r.events();
    EXPECT_EQ(ev[0].find("first_contact")->as_bool(), c.first) << c.key << c.known << c.paired;
    EXPECT_EQ(ev[0].find("paired")->as_bool(), c.paired);
  }
}

TEST(Approve, RefusedPushesAreSilent) {
  Requests r;
  r.ask(2);
  r.events();
  r.ask(2);  // queued already
  r.engine.outcome(2, KVX_OUTCOME_TIMED_OUT);
  r.events();
  r.ask(1);  // at or below the floor
  EXPECT_TRUE(r.events().empty());
}

TEST(Status, AddressReports) {
  struct Case {
    const char* text;
    const char* address;
    Rotation rotation;
    const char* rotates_at;
  };
  for (const auto& c : {Case{"000000000 0", "", Rotation::unknown, nullptr},
                        Case{"123456789 0", "123456789", Rotation::fixed, nullptr},
                        Case{"123456789 999", "123456789", Rotation::rotating, "1970-01-01T00:00:01Z"},
                        Case{"123456789 +1000", "123456789", Rotation::rotating, "1970-01-01T00:00:01Z"},
                        Case{"123456789 1765000060000", "123456789", Rotation::rotating, "2025-12-06T05:47:40Z"},
                        Case{"123456789 x", "123456789", Rotation::fixed, nullptr},
                        Case{"", "", Rotation::unknown, nullptr}}) {
    Requests r;
    bridge_on_engine_status(r.w, KVX_STATUS_ADDRESS, c.text);
    EXPECT_EQ(r.w->bridge.current_address, c.address) << c.text;
    EXPECT_EQ(r.w->bridge.reported_rotation, c.rotation) << c.text;
    EXPECT_EQ(r.w->bridge.address_rotates_at.value_or("none"), c.rotates_at ? c.rotates_at : "none") << c.text;
    EXPECT_EQ(Hosting::kinds(r.events()), "status");
  }
}

TEST(Status, RegisteredLostNoticeAndTheRest) {
  Requests r;
  r.w->bridge.permanent_id = "111";
  bridge_on_engine_status(r.w, KVX_STATUS_REGISTERED, "no digits");
  EXPECT_TRUE(r.w->bridge.engine_online);
  EXPECT_EQ(r.w->bridge.permanent_id, "111");
  bridge_on_engine_status(r.w, KVX_STATUS_REGISTERED, "id 482 913");
  EXPECT_EQ(r.w->bridge.permanent_id, "482913");
  // The measured round trip to the rendezvous server goes out with the status while online.
  bridge_on_engine_status(r.w, KVX_STATUS_RV_RTT, "37");
  bridge_on_engine_status(r.w, KVX_STATUS_RV_RTT, "x");
  bridge_on_engine_status(r.w, KVX_STATUS_RV_RTT, "41");
  bridge_on_engine_status(r.w, KVX_STATUS_RV_LOST, nullptr);
  EXPECT_FALSE(r.w->bridge.engine_online);
  EXPECT_FALSE(r.w->bridge.rv_rtt_ms);
  bridge_on_engine_status(r.w, KVX_STATUS_CONNECTING, "x");
  bridge_on_engine_status(r.w, KVX_HOST_EVENT_PAD_DRIVER, "");
  auto ev = r.events();
  ASSERT_EQ(Hosting::kinds(ev), "status,status,status,status,status,status,notice");
  std::vector<std::string> rtts;
  for (size_t i = 0; i < 6; ++i) rtts.push_back(ev[i].find("rtt_ms") ? json::compact_text(*ev[i].find("rtt_ms")) : "-");
  EXPECT_EQ(rtts, (std::vector<std::string>{"-", "-", "37", "-", "41", "-"}));
  EXPECT_EQ(text(ev[6], "what"), "pad-installed");
}

TEST(Status, RefusalsAndSessionEndsAreToldAsTheEngineWordsThem) {
  Requests r;
  bridge_on_engine_status(r.w, KVX_STATUS_REFUSED, "неверный пароль от зрителя 482913");
  bridge_on_engine_status(r.w, KVX_STATUS_REFUSED, "заблокированный зритель 0 снова просит вход");
  bridge_on_engine_status(r.w, KVX_STATUS_REFUSED, "зритель занят");  // none the history keeps
  bridge_on_engine_status(r.w, KVX_STATUS_ENDED, "связь потеряна");
  bridge_on_engine_status(r.w, KVX_STATUS_ENDED, nullptr);
  std::vector<std::string> lines;
  for (const json::Value& e : r.events()) lines.push_back(json::compact_text(e));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"address":"482913","kind":"password_refused","subject":null,"t":"security"})",
                       R"({"address":null,"kind":"blocked_retry","subject":null,"t":"security"})",
                       R"({"reason":"lost","t":"session_ended"})", R"({"reason":null,"t":"session_ended"})"}));
}

TEST(Outcome, ReasonsAndTheNextHead) {
  struct Case {
    uint32_t code;
    const char* reason;
  };
  for (const auto& c : {Case{KVX_OUTCOME_ACCEPTED, "cancelled"}, Case{KVX_OUTCOME_TIMED_OUT, "timeout"},
                        Case{KVX_OUTCOME_BUSY, "busy"}, Case{KVX_OUTCOME_WITHDRAWN, "cancelled"}}) {
    Requests r;
    r.ask(1);
    r.ask(2);
    r.events();
    r.engine.outcome(1, c.code);
    auto ev = r.events();
    ASSERT_EQ(Hosting::kinds(ev), "incoming_gone,incoming,status");
    EXPECT_EQ(text(ev[0], "reason"), c.reason);
    EXPECT_EQ(text(ev[1], "req"), r.req(2));
    EXPECT_EQ(number(ev[1], "queue_size"), 1u);
    EXPECT_EQ(r.w->bridge.pending_floor, 1u);
  }
  Requests r;
  r.engine.outcome(9, KVX_OUTCOME_TIMED_OUT);  // never queued: the floor rises, no incoming_gone
  EXPECT_EQ(Hosting::kinds(r.events()), "status");
  EXPECT_EQ(r.w->bridge.pending_floor, 9u);
}

TEST(Answer, PermissionsBecomeTheEngineFlags) {
  struct Case {
    std::vector<std::string> perms;
    int input, clipboard;
  };
  for (const auto& c : {Case{{"view", "clipboard"}, 0, 1}, Case{{"view", "files"}, 0, 0},
                        Case{{"view", "input", "clipboard", "files"}, 1, 1}, Case{{}, 0, 0}}) {
    Requests r;
    r.ask(1);
    auto o = bridge_answer(*r.w, r.req(1), true, c.perms, std::nullopt, std::nullopt);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.epoch, 41u);
    ASSERT_EQ(r.engine.answers.size(), 1u);
    EXPECT_EQ(r.engine.answers[0].input, c.input);
    EXPECT_EQ(r.engine.answers[0].clipboard, c.clipboard);
    EXPECT_EQ(r.engine.answers[0].files, c.clipboard);
  }
}

TEST(Answer, UnknownBehindTheHeadAndInconsistent) {
  Requests r;
  r.ask(1);
  r.ask(2);
  EXPECT_EQ(bridge_answer(*r.w, "win-other-1", true, {}, std::nullopt, std::nullopt).code, 2);
  auto behind = bridge_answer(*r.w, r.req(2), true, {"view"}, true, "Ann");
  EXPECT_EQ(behind.code, 3);
  EXPECT_EQ(behind.request_id, 2u);
  EXPECT_FALSE(r.w->bridge.answer_event);  // the answer record is untouched
  EXPECT_TRUE(r.engine.answers.empty());
  r.engine.answer_override = RequestOutcome{KVX_OUTCOME_ACCEPTED, 1, 0};  // accepted, yet no session
  auto failed = bridge_answer(*r.w, r.req(1), true, {"view"}, std::nullopt, std::nullopt);
  EXPECT_EQ(failed.code, 6);
  EXPECT_EQ(failed.epoch, 0u);
}

TEST(Answer, RequestGoneComesBeforeTheResult) {
  for (bool accept : {false, true}) {
    Requests r;
    r.ask(1);
    r.ask(2);
    r.events();
    r.command(R"({"t":"answer","req":")" + r.req(1) + R"(","accept":)" + (accept ? "true" : "false") +
              R"(,"perms":["view"],"command_id":"c1","connection_generation":7})");
    auto ev = r.events();
    // Accepted, the session comes up inside the answer (the other request hears "busy"), then the
    // outcome; refused, only the outcome, and the next head is announced.
    ASSERT_EQ(Hosting::kinds(ev), accept ? "incoming_gone,incoming_gone,status,status,answer_result"
                                         : "incoming_gone,incoming,status,answer_result")
        << accept;
    EXPECT_EQ(text(ev[0], "reason"), "cancelled");
    EXPECT_EQ(text(ev[0], "req"), r.req(1));
    if (accept) {
      EXPECT_EQ(text(ev[1], "reason"), "busy");
    }
    const json::Value& result = ev.back();
    EXPECT_EQ(number(result, "code"), accept ? 0u : 1u);
    EXPECT_EQ(text(result, "session_epoch"), accept ? "41" : "0");
    EXPECT_EQ(number(result, "connection_generation"), 7u);
  }
}

TEST(LockedStep, RunsOnceAndReportsWhenItDidNot) {
  Requests r;
  int runs = 0;
  auto ok = bridge_run_locked(*r.w, r.engine.handle(), [&](Endpoint*) -> tl::expected<json::Value, std::string> {
    ++runs;
    return json::Value(json::Object{});
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(runs, 1);
  r.engine.stopping = true;
  auto not_run = bridge_run_locked(*r.w, r.engine.handle(), [&](Endpoint*) -> tl::expected<json::Value, std::string> {
    ++runs;
    return json::Value();
  });
  EXPECT_EQ(not_run.error(), "host-unavailable");
  EXPECT_EQ(runs, 1);
}

struct Shown : Requests {
  uint64_t received = 0;
  Shown() {
    command(R"({"t":"hello","request_shown_v1":true})");
    EXPECT_TRUE(engine.hold);
    received = clock_now_us();
    engine.add_request(1, received, received + 240 * kSecond, "k", 1);
    engine.add_request(2, received, received + 240 * kSecond, "k", 1);
    engine.approve(1);
    engine.approve(2);
    events();
  }
  tl::expected<json::Value, std::string> show(uint64_t id, uint64_t pipe, std::string generation = "") {
    return bridge_request_shown(*w, req(id), generation.empty() ? w->worker_generation : generation, pipe, received);
  }
};

TEST(RequestShown, GivesTheHeadItsDeadline) {
  Shown s;
  s.clock.advance_us(5 * kSecond);
  auto e = s.show(1, s.gen);
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->find("awaiting_show")->as_bool());
  EXPECT_EQ(number(*e, "deadline_at"), s.clock.wall_us() / 1000 + 60'000);
  EXPECT_EQ(number(*e, "queue_size"), 2u);
  // Shown again: the same deadline, even later.
  s.clock.advance_us(kSecond);
  EXPECT_EQ(number(*s.show(1, s.gen), "deadline_at"), number(*e, "deadline_at"));
}

TEST(RequestShown, Refusals) {
  Shown s;
  EXPECT_EQ(s.show(2, s.gen).error(), "request-not-head");
  EXPECT_EQ(s.show(1, s.gen + 1).error(), "request-gone");  // another connection
  EXPECT_EQ(s.show(1, s.gen, "other").error(), "request-gone");
  EXPECT_EQ(bridge_request_shown(*s.w, s.req(1), s.w->worker_generation, s.gen, s.received + 1).error(),
            "request-gone");
  s.engine.requests.at(1).phase = 0;  // never held
  EXPECT_EQ(s.show(1, s.gen).error(), "host-shown-unsupported");
  // The reply on the pipe.
  s.command(R"({"t":"request_shown","req":")" + s.req(2) + R"(","worker_generation":")" + s.w->worker_generation +
            R"(","received_us":)" + std::to_string(s.received) + R"(,"command_id":"c","connection_generation":3})");
  auto ev = s.events();
  ASSERT_EQ(Hosting::kinds(ev), "request_shown_result");
  EXPECT_EQ(text(ev[0], "error"), "request-not-head");
  EXPECT_TRUE(ev[0].find("deadline_at")->is_null());
}

TEST(Presence, HoldFollowsTheConnectionThatShows) {
  Requests r;
  const uint64_t now = clock_now_us();
  r.engine.add_request(1, now, now + 240 * kSecond, "k", 1);
  r.engine.approve(1);
  r.command(R"({"t":"hello","request_shown_v1":true})");
  EXPECT_TRUE(r.engine.hold);
  EXPECT_EQ(r.w->presence_generation.load(), r.gen);
  auto ev = r.events();
  ASSERT_EQ(Hosting::kinds(ev), "incoming,status,status,incoming");
  EXPECT_TRUE(ev[3].find("awaiting_show")->as_bool());
  // A stale connection's hello reaches nothing; an old connection's end leaves the newer one.
  bridge_app_presence(*r.w, r.gen + 5, true);
  EXPECT_EQ(r.w->shown_generation.load(), r.gen);
  bridge_app_presence(*r.w, r.gen + 5, false);
  EXPECT_TRUE(r.engine.hold);
  EXPECT_EQ(r.w->shown_generation.load(), r.gen);
  // The app's connection ends: the hold is released.
  bridge_app_presence(*r.w, r.gen, false);
  EXPECT_FALSE(r.engine.hold);
  EXPECT_EQ(r.w->presence_generation.load(), 0u);
  EXPECT_EQ(r.w->shown_generation.load(), 0u);
}

TEST(Presence, ATemporaryStateIgnoresHello) {
  Requests r;
  r.w->temporary = true;
  bridge_app_presence(*r.w, r.gen, true);
  EXPECT_FALSE(r.engine.hold);
  EXPECT_EQ(r.w->shown_generation.load(), 0u);
}

}  // namespace
}  // namespace quil::host
