// Admission requests on a host endpoint under the test clock: slots and their limits, the app's
// answers, holds and deadlines, silence, and how requests end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hs_harness.h"

using namespace kvxtest;

namespace {

constexpr uint64_t kSec = 1'000'000;
const kvx::Addr kHostAt = addr("10.0.0.1", 40000);

kvx::Addr viewer_addr(int i) { return addr(("10.0.1." + std::to_string(i + 1)).c_str(), 40000); }

struct App {
  int approve_answer = -1;
  bool with_outcome = true;
  std::vector<RequestEntry> approved;
  std::vector<std::pair<uint64_t, uint32_t>> outcomes;
  EngineCallbacks cbs{};
  explicit App(uint32_t slots, bool outcome_callback = true) : with_outcome(outcome_callback) {
    cbs.size = sizeof cbs;
    cbs.slots = slots;
    cbs.user = this;
    cbs.approve = [](void* u, const RequestEntry* e) {
      static_cast<App*>(u)->approved.push_back(*e);
      return static_cast<App*>(u)->approve_answer;
    };
    if (outcome_callback)
      cbs.outcome = [](void* u, uint64_t id, uint32_t outcome) {
        static_cast<App*>(u)->outcomes.emplace_back(id, outcome);
      };
  }
};

class Admission : public ::testing::Test {
protected:
  quil::TestClock clock{9'000'000'000};
  quil::ScopedClock scoped{clock};

  // Viewers, each with its own endpoint, talking to one host.
  std::vector<std::unique_ptr<Node>> viewers;
  std::vector<std::unique_ptr<Link>> links;

  Link& add_viewer(Node& host) {
    const int i = static_cast<int>(viewers.size());
    viewers.push_back(std::make_unique<Node>(2, viewer_addr(i)));
    links.push_back(std::make_unique<Link>(Link{host, *viewers.back(), static_cast<uint64_t>(4000 + i)}));
    return *links.back();
  }
  // One viewer in request mode up to the person's decision (or whatever the host answers).
  Link& ask(Node& host, const char* password = "") {
    Link& l = add_viewer(host);
    l.viewer_dials(password);
    EXPECT_NE(l.announce(), nullptr);
    for (int i = 0; i < 6 && l.viewer.conn().state != kvx::kStateWaitingPerson &&
                    l.viewer.conn().state != kvx::kStateIdle && l.viewer.conn().state != kvx::kStateUp;
         ++i)
      l.step();
    return l;
  }
  static kvx::RequestSlot* slot_of(Node& host, Link& l) {
    return kvx::request_slot_find(host.ep, l.viewer.conn().conn_id);
  }
};

TEST_F(Admission, AFifthViewerIsBusyUnlessAnUnprovenOneCanMakeRoom) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ask(host).viewer.conn().state, kvx::kStateWaitingPerson) << i;
  Link& fifth = add_viewer(host);
  fifth.viewer_dials("");
  EXPECT_EQ(fifth.announce(), nullptr);  // four proven and numbered: no room

  // One of the four is still in its handshake (answered, not proven): the newcomer takes its slot.
  kvx::RequestSlot* s = slot_of(host, *links[1]);
  ASSERT_NE(s, nullptr);
  s->proven = 0;
  s->request_id = 0;
  s->conn.state = kvx::kStateHandshake;
  host.sent();
  EXPECT_NE(fifth.announce(), nullptr);
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0], kvx::kDgRefusal);
  EXPECT_EQ(sent[0].bytes[9], kvx::kReasonBusy);
  EXPECT_EQ(sent[0].addr, viewer_addr(1));
}

TEST_F(Admission, OneAddressGetsTwentyInABurstThenTenASecond) {
  Node host(1, kHostAt);
  const kvx::Addr from = addr("198.51.100.20", 5000);
  auto one = [&](uint64_t id) {
    auto lock = host.lock();
    kvx::RequestSlot* s = kvx::request_slot_new(host.ep, id, from.v4_net(), clock_now_us());
    if (s) kvx::request_finish(host.ep, *s, kvx::kOutcomeTimedOut, 0, clock_now_us());  // ends before the next comes
    return s != nullptr;
  };
  uint64_t id = 1000;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(one(++id)) << i;
  EXPECT_FALSE(one(++id));
  clock.advance_ms(1000);
  int more = 0;
  while (one(++id)) ++more;
  EXPECT_EQ(more, 10);
  // Another address is not held back.
  auto lock = host.lock();
  EXPECT_NE(kvx::request_slot_new(host.ep, ++id, addr("198.51.100.21", 5000).v4_net(), clock_now_us()), nullptr);
}

TEST_F(Admission, FourUnprovenFromOneAddressAreTheLimit) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  auto lock = host.lock();
  const uint32_t src = addr("198.51.100.30", 1).v4_net();
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_NE(kvx::request_slot_new(host.ep, id, src, clock_now_us()), nullptr);
  EXPECT_EQ(kvx::request_slot_new(host.ep, 5, src, clock_now_us()), nullptr);
  // The same connection id again while its entry in the closed table lasts: no slot.
  kvx::RequestSlot* s = kvx::request_slot_find(host.ep, 2);
  s->proven = 1;
  kvx::request_finish(host.ep, *s, kvx::kOutcomeRefused, 0, clock_now_us());
  EXPECT_EQ(kvx::request_slot_new(host.ep, 2, addr("198.51.100.31", 1).v4_net(), clock_now_us()), nullptr);
  clock.advance_ms(75'000);
  EXPECT_NE(kvx::request_slot_new(host.ep, 2, addr("198.51.100.31", 1).v4_net(), clock_now_us()), nullptr);
}

TEST_F(Admission, AnswersGoToTheOldestFirst) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  ask(host);
  ask(host);
  ASSERT_EQ(app.approved.size(), 2u);
  const uint64_t oldest = app.approved[0].request_id, second = app.approved[1].request_id;
  RequestOutcome out{};
  EXPECT_EQ(ep_answer_request(host.ep, second, 1, nullptr, nullptr, &out), KVX_OUTCOME_NOT_OLDEST);
  EXPECT_EQ(out.outcome, KVX_OUTCOME_NOT_OLDEST);
  EXPECT_NE(slot_of(host, *links[1]), nullptr);  // nothing changed
  EXPECT_EQ(ep_answer_request(host.ep, oldest, 1, nullptr, nullptr, &out), KVX_OUTCOME_ACCEPTED);
  EXPECT_NE(out.session_id, 0u);
  EXPECT_EQ(ep_answer_request(host.ep, second, 1, nullptr, nullptr, &out), KVX_OUTCOME_BUSY);  // from the ring
  EXPECT_EQ(out.request_id, second);
  EXPECT_EQ(ep_answer_request(host.ep, 999, 1, nullptr, nullptr, &out), KVX_OUTCOME_NO_SUCH_REQUEST);
  EXPECT_EQ(ep_answer_request(nullptr, 7, 1, nullptr, nullptr, &out), KVX_OUTCOME_NO_SUCH_REQUEST);
  EXPECT_EQ(out.request_id, 7u);
  // The others are dropped as busy while the acceptance completes, before its own outcome is told.
  EXPECT_EQ(app.outcomes,
            (std::vector<std::pair<uint64_t, uint32_t>>{{second, KVX_OUTCOME_BUSY}, {oldest, KVX_OUTCOME_ACCEPTED}}));
  links[1]->run(3);
  EXPECT_EQ(links[1]->viewer.rec.last_status(KVX_STATUS_REFUSED), "удалённое место занято");
}

TEST_F(Admission, RefusalAndAVetoingHook) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  ask(host);
  ask(host);
  RequestOutcome out{};
  EXPECT_EQ(ep_answer_request(host.ep, 1, 1, [](void*) { return 1; }, nullptr, &out), KVX_OUTCOME_FAILED);
  EXPECT_EQ(out.outcome, KVX_OUTCOME_FAILED);
  EXPECT_EQ(ep_answer_request(host.ep, 2, 0, nullptr, nullptr, &out), KVX_OUTCOME_REFUSED);
  links[0]->run(3);
  links[1]->run(3);
  EXPECT_EQ(links[0]->viewer.rec.last_status(KVX_STATUS_REFUSED), "удалённая сторона отклонила запрос");
  EXPECT_EQ(links[1]->viewer.rec.last_status(KVX_STATUS_REFUSED), "удалённая сторона отклонила запрос");
  EXPECT_EQ(app.outcomes,
            (std::vector<std::pair<uint64_t, uint32_t>>{{1, KVX_OUTCOME_FAILED}, {2, KVX_OUTCOME_REFUSED}}));
}

TEST_F(Admission, HeldRequestsAndTheirDeadlines) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  ep_set_request_hold(host.ep, 1);
  const uint64_t t0 = clock_now_us();
  ask(host);
  ASSERT_EQ(app.approved.size(), 1u);
  EXPECT_EQ(app.approved[0].deadline_us, app.approved[0].confirmed_us + 240 * kSec);
  kvx::RequestSlot* s = slot_of(host, *links[0]);
  EXPECT_EQ(s->phase, kvx::kPhaseHeld);

  RequestEntry e{};
  EXPECT_EQ(ep_accept_head_request(host.ep, 0, &e), -1);
  EXPECT_EQ(ep_accept_head_request(host.ep, 99, &e), -1);
  clock.advance_ms(2000);
  links[0]->step();  // the viewer keeps repeating its confirmation
  EXPECT_EQ(ep_accept_head_request(host.ep, 1, &e), static_cast<int>(kvx::kPhaseShown));
  EXPECT_EQ(e.deadline_us, clock_now_us() + 60 * kSec);
  EXPECT_EQ(ep_accept_head_request(host.ep, 1, &e), static_cast<int>(kvx::kPhaseShown));  // shown already: unchanged

  // A second held request, released by clearing the hold: at most 70 s after its notice.
  ask(host);
  kvx::RequestSlot* s2 = slot_of(host, *links[1]);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(ep_accept_head_request(host.ep, 2, &e), -2);  // not the head
  ep_set_request_hold(host.ep, 0);
  EXPECT_EQ(s2->phase, kvx::kPhasePlain);
  EXPECT_EQ(s2->deadline, std::min(s2->conn.hello_time + 70 * kSec, s2->confirmed_at + 60 * kSec));
  EXPECT_GT(s2->conn.hello_time, t0);
}

TEST_F(Admission, SilenceAndTimeOutsEndWaitingRequests) {
  App app(4, false);  // no outcome callback: the head's end is reported as a status
  Node host(1, kHostAt, &app.cbs);
  ask(host);
  // The viewer's confirmations stop: four seconds later the request is withdrawn.
  for (int i = 0; i < 5; ++i) {
    clock.advance_ms(1000);
    kvx::net_round(host.ep);
  }
  EXPECT_EQ(slot_of(host, *links[0]), nullptr);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REQUEST_GONE), "запрос отозван");

  // One that keeps talking runs into its deadline: 60 s after the confirmation.
  ask(host);
  ASSERT_NE(slot_of(host, *links[1]), nullptr);
  for (int i = 0; i < 61 && slot_of(host, *links[1]); ++i) {
    clock.advance_ms(1000);
    links[1]->step();
  }
  EXPECT_EQ(slot_of(host, *links[1]), nullptr);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REQUEST_GONE), "время ожидания истекло");
  links[1]->step();
  EXPECT_EQ(links[1]->viewer.rec.last_status(KVX_STATUS_REFUSED), "запрос не подтверждён вовремя");
}

TEST_F(Admission, RequestTimersBeforeTheDecision) {
  Node host(1, kHostAt);
  Link& l = add_viewer(host);
  l.viewer_dials("");
  kvx::RequestSlot* s = l.announce();
  ASSERT_NE(s, nullptr);
  // Punch probes to the viewer's candidates every 200 ms for the first 4 s.
  int punches = 0;
  for (int i = 0; i < 60; ++i) {
    kvx::net_round(host.ep);
    for (auto& d : host.sent()) punches += d.bytes[0] == kvx::kDgPunch;
    clock.advance_ms(100);
  }
  EXPECT_EQ(punches, 20);
  EXPECT_NE(kvx::request_slot_find(host.ep, l.viewer.conn().conn_id), nullptr);
  clock.advance_ms(9'100);  // 15 s after the notice without a hello: ended, without a refusal
  kvx::net_round(host.ep);
  EXPECT_EQ(kvx::request_slot_find(host.ep, l.viewer.conn().conn_id), nullptr);
  EXPECT_TRUE(host.sent().empty());

  // Answered but never confirmed: 20 s.
  l.viewer_dials("");
  ASSERT_NE(l.announce(), nullptr);
  l.step();
  l.step();
  clock.advance_ms(19'900);
  kvx::net_round(host.ep);
  EXPECT_NE(kvx::request_slot_find(host.ep, l.viewer.conn().conn_id), nullptr);
  clock.advance_ms(200);
  kvx::net_round(host.ep);
  EXPECT_EQ(kvx::request_slot_find(host.ep, l.viewer.conn().conn_id), nullptr);
}

TEST_F(Admission, PasswordLoginWhileAnotherWaitsIsBusy) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  cheap_password(host, "pw");
  ask(host);
  Link& l = ask(host, "pw");
  l.run();
  EXPECT_EQ(l.viewer.rec.last_status(KVX_STATUS_REFUSED), "удалённое место занято");
  EXPECT_NE(slot_of(host, *links[0]), nullptr);  // the waiting one is not touched
}

TEST_F(Admission, ANewPasswordEndsPendingPasswordLoginsOnly) {
  App app(4);
  app.approve_answer = -1;
  Node host(1, kHostAt, &app.cbs);
  cheap_password(host, "pw");
  Link& pw = add_viewer(host);
  pw.viewer_dials("pw");
  ASSERT_NE(pw.announce(), nullptr);
  pw.step();
  pw.step();  // answered in password mode, not yet confirmed
  ASSERT_EQ(slot_of(host, pw)->conn.state, kvx::kStateHandshake);
  ask(host);  // asks the person
  ASSERT_EQ(links[1]->viewer.conn().state, kvx::kStateWaitingPerson);
  host.sent();
  {
    auto lock = host.lock();
    kvx::requests_end_password_logins(host.ep, clock_now_us());
  }
  EXPECT_EQ(slot_of(host, pw), nullptr);
  EXPECT_NE(slot_of(host, *links[1]), nullptr);
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[9], kvx::kReasonWrongPassword);
  EXPECT_DOUBLE_EQ(host.ep->adm.guard.tries, 10);  // its try came back
}

TEST_F(Admission, BlockingAKeyEndsItsRequest) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  ask(host);
  ask(host);
  ASSERT_EQ(ep_set_blocked_keys(host.ep, links[1]->viewer.key(), 1), 0);
  EXPECT_EQ(slot_of(host, *links[1]), nullptr);
  EXPECT_NE(slot_of(host, *links[0]), nullptr);
  EXPECT_EQ(app.outcomes, (std::vector<std::pair<uint64_t, uint32_t>>{{2, KVX_OUTCOME_REFUSED}}));
  links[1]->run(3);
  EXPECT_EQ(links[1]->viewer.rec.last_status(KVX_STATUS_REFUSED), "удалённая сторона отклонила запрос");
  // Its next request is turned away at the hello, and the host's app hears of the retry.
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REFUSED), "");
  Link& again = *links[1];
  again.viewer_dials("");
  ASSERT_NE(again.announce(), nullptr);
  again.run(3);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REFUSED),
            "заблокированный зритель 4001 снова просит вход, ключ " + links[1]->viewer.fingerprint() +
                ", непроверенный адрес 10.0.1.2:40000, имя: viewer-pc");
  // One attempt is one report, however often its hello comes; the next attempt is another.
  const size_t reported = of_kind(host.rec, KVX_STATUS_REFUSED).size();
  again.run(5);
  EXPECT_EQ(of_kind(host.rec, KVX_STATUS_REFUSED).size(), reported);
  again.viewer_dials("");
  (void)again.announce();
  again.run(3);
  EXPECT_EQ(of_kind(host.rec, KVX_STATUS_REFUSED).size(), reported + 1);
}

TEST_F(Admission, StoppingWithdrawsEverything) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  ask(host);
  ask(host);
  ep_stop(host.ep, 0);
  EXPECT_EQ(app.outcomes,
            (std::vector<std::pair<uint64_t, uint32_t>>{{1, KVX_OUTCOME_WITHDRAWN}, {2, KVX_OUTCOME_WITHDRAWN}}));
  EXPECT_EQ(ep_accept_head_request(host.ep, 1, nullptr), -1);
}

TEST_F(Admission, ViewerRequestTimeout) {
  Node viewer(2, viewer_addr(0));
  const std::pair<uint32_t, uint64_t> cases[] = {{10, 75}, {1000, 315}, {100, 100}};
  for (auto [seconds, expect] : cases) {
    ep_set_request_timeout(viewer.ep, seconds);
    EXPECT_EQ(viewer.ep->adm.request_timeout_us, expect * kSec);
  }
  viewer.conn().state = kvx::kStateWaitingPerson;
  ep_set_request_timeout(viewer.ep, 200);
  EXPECT_EQ(viewer.ep->adm.request_timeout_us, 100 * kSec);  // not while waiting
  viewer.conn().state = kvx::kStateIdle;
}

TEST_F(Admission, RequestInfoOfTheHeadAndOfTheSession) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  RequestInfo info;
  EXPECT_EQ(ep_request_info(host.ep, &info), -1);
  ask(host);
  ask(host);
  ASSERT_EQ(ep_request_info(host.ep, &info), 0);
  EXPECT_EQ(info.viewer_id, 4000u);
  ASSERT_EQ(ep_answer_request(host.ep, 1, 1, nullptr, nullptr, nullptr), KVX_OUTCOME_ACCEPTED);
  ASSERT_EQ(ep_request_info(host.ep, &info), 0);
  EXPECT_EQ(info.viewer_id, 4000u);  // the session's viewer
  EXPECT_EQ(std::memcmp(info.viewer_key, links[0]->viewer.key(), 32), 0);
}

// However long the person takes, a relay the viewer may come through is asked until it answers.
TEST_F(Admission, ARequestWaitingForThePersonKeepsAskingAnUnansweredRelay) {
  App app(1);
  Node host(1, kHostAt, &app.cbs);
  Link& l = ask(host);
  ASSERT_EQ(l.viewer.conn().state, kvx::kStateWaitingPerson);
  const kvx::Addr relay = addr("198.51.100.7", 3478);
  {
    auto lock = host.lock();
    kvx::RequestSlot* s = slot_of(host, l);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->conn.state, kvx::kStateWaitingPerson);
    s->conn.relay = relay;
    s->conn.relay_known = 1;
    s->conn.relay_probe_time = clock_now_us();
  }
  host.sent();
  size_t probes = 0;
  for (int i = 0; i < 10; ++i) {
    clock.advance_ms(100);
    auto lock = host.lock();
    kvx::requests_tick(host.ep, clock_now_us());
    for (auto& d : host.sent()) probes += d.addr == relay && d.bytes[0] == kvx::kDgRelayProbe;
  }
  EXPECT_EQ(probes, 3u);  // every 300 ms
}

namespace {

TEST_F(Admission, TheWorkersListingAndLookupOfPendingRequests) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  ep_set_request_hold(host.ep, 1);
  ask(host);
  ask(host);
  ask(host);
  RequestEntry list[4]{};
  EXPECT_EQ(ep_list_requests(nullptr, list, 4), -1);
  EXPECT_EQ(ep_list_requests(host.ep, nullptr, 1), -1);
  EXPECT_EQ(ep_list_requests(host.ep, nullptr, 0), 3);
  ASSERT_EQ(ep_list_requests(host.ep, list, 1), 3);  // the count, with only the oldest copied
  EXPECT_EQ(list[0].request_id, 1u);
  ASSERT_EQ(ep_list_requests(host.ep, list, 4), 3);
  EXPECT_EQ(list[1].request_id, 2u);
  EXPECT_EQ(list[2].request_id, 3u);

  RequestEntry e{};
  EXPECT_EQ(ep_request_by_key(host.ep, 2, &e), 1);  // held for the app
  EXPECT_EQ(e.request_id, 2u);
  EXPECT_EQ(e.deadline_us, e.confirmed_us + 240 * kSec);
  EXPECT_EQ(ep_request_by_key(host.ep, 0, &e), -1);
  EXPECT_EQ(ep_request_by_key(host.ep, 9, nullptr), -1);
  EXPECT_EQ(ep_accept_head_request(host.ep, 1, nullptr), 2);
  EXPECT_EQ(ep_request_by_key(host.ep, 1, nullptr), 2);  // shown
  // An answered request's slot is free; a stopped endpoint answers no lookup.
  RequestOutcome out{};
  ep_answer_request(host.ep, 1, 0, nullptr, nullptr, &out);
  EXPECT_EQ(ep_request_by_key(host.ep, 1, nullptr), -1);
  EXPECT_EQ(ep_list_requests(host.ep, list, 4), 2);
  ep_stop(host.ep, 0);
  EXPECT_EQ(ep_request_by_key(host.ep, 2, nullptr), -1);
  EXPECT_EQ(ep_list_requests(host.ep, list, 4), 0);
}

}  // namespace

// Password hellos under fresh keys from one address (the per-address rule lets them have every slot)
// that are answered and never confirmed: they hold no more than half the slots, each new one beyond
// that drops the oldest unanswered one (told busy), and a person's request from the same address
// still gets a slot and reaches the person.
TEST_F(Admission, PasswordHellosLeaveTheSlotsARequestNeeds) {
  App app(4);
  Node host(1, kHostAt, &app.cbs);
  cheap_password(host, "pw");
  const kvx::Addr shared = addr("10.0.9.9", 40000);
  std::vector<Link*> guessers;
  for (int i = 0; i < 4; ++i) {
    Link& l = add_viewer(host);
    l.viewer_dials("guess");
    ASSERT_NE(l.announce(0, &shared), nullptr) << i;
    l.step();
    l.step();  // the hello answered in password mode; its confirmation is never let through
    ASSERT_EQ(slot_of(host, l) ? slot_of(host, l)->conn.state : -1, kvx::kStateHandshake) << i;
    l.viewer.sent();
    guessers.push_back(&l);
    clock.advance_ms(100);
  }
  // The two oldest were dropped first and told busy.
  EXPECT_EQ(slot_of(host, *guessers[0]), nullptr);
  EXPECT_EQ(slot_of(host, *guessers[1]), nullptr);
  EXPECT_NE(slot_of(host, *guessers[2]), nullptr);
  EXPECT_NE(slot_of(host, *guessers[3]), nullptr);
  for (int i : {0, 1}) {
    guessers[i]->step();
    EXPECT_EQ(guessers[i]->viewer.rec.last_status(KVX_STATUS_REFUSED), "удалённое место занято") << i;
  }
  // Each dropped one gave its new-viewer try back: the two left hold one each.
  EXPECT_NEAR(host.ep->adm.guard.tries, 8, 0.05);

  // The person asks from the same address: a slot, and the request reaches the person.
  Link& person = add_viewer(host);
  person.viewer_dials("");
  ASSERT_NE(person.announce(0, &shared), nullptr);
  for (int i = 0; i < 6 && person.viewer.conn().state != kvx::kStateWaitingPerson; ++i) person.step();
  EXPECT_EQ(person.viewer.conn().state, kvx::kStateWaitingPerson);
  EXPECT_EQ(app.approved.size(), 1u);
}

}  // namespace
