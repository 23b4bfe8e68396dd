#include "quil/desktop/engine/incoming.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/json.h"

namespace quil::desktop {
namespace {

using test::EngineFixture;

constexpr uint64_t kNowUs = 500'000'000;
constexpr uint64_t kNowMs = 1'700'000'000'000;

RequestEntry entry(uint64_t number, uint64_t span_us, const char* fingerprint = "1234 5678 9012") {
  RequestEntry r{};
  r.request_id = number;
  r.confirmed_us = kNowUs - 2'000'000;  // arrived two seconds ago
  r.deadline_us = r.confirmed_us + span_us;
  std::strncpy(r.info.fingerprint, fingerprint, sizeof r.info.fingerprint - 1);
  std::strncpy(r.info.code, "123 456", sizeof r.info.code);
  std::strncpy(r.info.viewer_name, "laptop", sizeof r.info.viewer_name);
  r.info.viewer_id = 42;
  return r;
}

struct QueueFixture : EngineFixture {
  HostState& h = host();
  int arrive(const RequestEntry& r, bool focused = false, std::optional<host::VerifiedTicket> ticket = {}) {
    return host_with_main(h, [&](MainState& m) {
      return incoming_queue_arrival(m, {h.instance, ticket, false, focused}, r, kNowUs, kNowMs);
    });
  }
  std::vector<json::Value> incoming_events() {
    std::vector<json::Value> out;
    for (auto& [name, text] : recorder->events) {
      EXPECT_EQ(name, "engine-incoming");
      out.push_back(*json::parse(text));
    }
    return out;
  }
  size_t queued() {
    return host_with_main(h, [](MainState& m) { return m.queue.size(); });
  }
};

TEST(IncomingRequestRecord, SpanDecidesHeldAndTimeout) {
  struct Case {
    uint64_t span_us;
    bool held;
    uint64_t timeout_s;
  } cases[] = {{60'000'000, false, 60}, {61'000'000, true, 60}, {59'200'000, false, 60}, {1'000'001, false, 2}};
  for (const auto& c : cases) {
    QueueFixture f;
    ASSERT_EQ(f.arrive(entry(26, c.span_us)), -1);
    auto ev = f.incoming_events();
    ASSERT_EQ(ev.size(), 1u);
    const json::Value& req = *ev[0].find("request");
    EXPECT_EQ(ev[0].find("type")->as_string(), "incoming");
    EXPECT_EQ(req.find("timeout_s")->as_u64(), c.timeout_s) << c.span_us;
    EXPECT_EQ(req.find("received_at")->as_u64(), kNowMs - 2000);
    if (c.held) {
      EXPECT_EQ(req.find("deadline_at"), nullptr);
      EXPECT_TRUE(req.find("awaiting_show")->as_bool());
    } else {
      EXPECT_EQ(req.find("awaiting_show"), nullptr);
      EXPECT_EQ(req.find("deadline_at")->as_u64(), kNowMs - 2000 + c.span_us / 1000) << c.span_us;
    }
    EXPECT_EQ(req.find("req")->as_string(), "q-" + f.h.instance + "-000000000000001a");
    EXPECT_EQ(json::to_text(*req.find("requested_perms")), R"(["view","input","clipboard","files"])");
    EXPECT_EQ(json::to_text(*req.find("linked_perms")), R"([["clipboard","files"]])");
    EXPECT_EQ(req.find("viewer_address")->as_string(), "42");
    EXPECT_EQ(req.find("sas")->as_string(), "123 456");
    EXPECT_TRUE(req.find("viewer_name")->is_null());
    EXPECT_FALSE(f.recorder->emitted_under_lock);
  }
}

TEST(IncomingRequestRecord, EngineTextsStopAtTheFieldAndAreCleaned) {
  RequestEntry r = entry(1, 30'000'000);
  std::memset(r.info.viewer_name, 'a', sizeof r.info.viewer_name);  // no NUL at all
  r.info.viewer_name[0] = '\xff';
  std::memset(r.info.fingerprint, 'k', sizeof r.info.fingerprint);  // only 16 bytes count
  r.info.viewer_id = 0;
  json::Value rec = incoming_request_record("q", r.info, {}, incoming_times(1, 2, 3, 4));
  EXPECT_EQ(rec.find("viewer_device")->as_string(), "\xef\xbf\xbd" + std::string(32, 'a'));
  EXPECT_EQ(incoming_fingerprint(r.info), std::string(16, 'k'));
  EXPECT_EQ(rec.find("viewer_address")->as_string(), "");
  // Where it came from is left out while the engine does not say; it is there once it does.
  EXPECT_EQ(rec.find("viewer_from"), nullptr);
  std::strncpy(r.info.address, "192.0.2.7:50321", sizeof r.info.address);
  EXPECT_EQ(incoming_request_record("q", r.info, {}, incoming_times(1, 2, 3, 4)).find("viewer_from")->as_string(),
            "192.0.2.7:50321");
  // Written with sorted keys.
  const std::string text = json::to_text(rec);
  EXPECT_LT(text.find("\"account_age_days\""), text.find("\"complaints\""));
}

TEST(IncomingRequestRecord, TicketAndPairsFillTheViewer) {
  QueueFixture f;
  host_with_main(f.h, [](MainState& m) {
    m.pairs.push_back(host::Pair{.key = "1234 5678 9012"});
    m.known_viewers.push_back("9999 0000 1111");
  });
  ASSERT_EQ(f.arrive(entry(1, 30'000'000), false, host::VerifiedTicket{"ana@example.org", 12, true}), -1);
  ASSERT_EQ(f.arrive(entry(2, 30'000'000, "9999 0000 1111")), -1);
  ASSERT_EQ(f.arrive(entry(3, 30'000'000, "")), -1);
  auto ev = f.incoming_events();
  ASSERT_EQ(ev.size(), 3u);
  const json::Value& paired = *ev[0].find("request");
  EXPECT_TRUE(paired.find("in_address_book")->as_bool());
  EXPECT_FALSE(paired.find("first_contact")->as_bool());
  EXPECT_EQ(paired.find("viewer_name")->as_string(), "ana@example.org");
  EXPECT_EQ(paired.find("account_age_days")->as_u64(), 12u);
  EXPECT_TRUE(paired.find("is_agent")->as_bool());
  EXPECT_FALSE(ev[1].find("request")->find("first_contact")->as_bool());  // a known viewer
  EXPECT_FALSE(ev[1].find("request")->find("in_address_book")->as_bool());
  EXPECT_TRUE(ev[2].find("request")->find("first_contact")->as_bool());  // no fingerprint
}

TEST(IncomingQueue, SameNumberIsAnUpdateKeepingPlaceAndTimes) {
  QueueFixture f;
  ASSERT_EQ(f.arrive(entry(5, 61'000'000)), -1);
  RequestEntry again = entry(5, 30'000'000);
  again.confirmed_us -= 5'000'000;  // a different arrival must not move received_at
  ASSERT_EQ(f.arrive(again, true, host::VerifiedTicket{"bo", 1, false}), -1);
  auto ev = f.incoming_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].find("type")->as_string(), "update");
  const json::Value& first = *ev[0].find("request");
  const json::Value& upd = *ev[1].find("request");
  EXPECT_EQ(upd.find("req")->as_string(), first.find("req")->as_string());
  EXPECT_EQ(upd.find("received_at")->as_u64(), first.find("received_at")->as_u64());
  EXPECT_EQ(upd.find("timeout_s")->as_u64(), 60u);
  EXPECT_TRUE(upd.find("awaiting_show")->as_bool());  // still held: the state does not change
  EXPECT_EQ(upd.find("deadline_at"), nullptr);
  EXPECT_EQ(upd.find("viewer_name")->as_string(), "bo");
  EXPECT_EQ(ev[1].find("window")->as_bool(), ev[0].find("window")->as_bool());
  EXPECT_EQ(f.queued(), 1u);
}

// The event's text is written straight from the request's values: it must be the very bytes of the
// queued record inside {"request","type","window"}, for new and updated, held and timed requests,
// with texts that need escaping.
TEST(IncomingQueue, EventTextIsTheQueuedRecordWritten) {
  QueueFixture f;
  RequestEntry odd = entry(2, 61'000'000, "ab\"c");
  std::strncpy(odd.info.viewer_name, "lap\"top\\\n\x01", sizeof odd.info.viewer_name);
  std::strncpy(odd.info.code, "1\t3", sizeof odd.info.code);
  std::strncpy(odd.info.address, "[2001:db8::1]:50321", sizeof odd.info.address);  // where it came from
  odd.info.viewer_id = 0;
  const struct {
    RequestEntry r;
    bool focused;
    std::optional<host::VerifiedTicket> ticket;
    const char* type;
  } arrivals[] = {
      {entry(1, 30'000'000), false, std::nullopt, "incoming"},                          // timed
      {odd, true, host::VerifiedTicket{"a\"b\\c\x02 \xc3\xa9", 7, true}, "incoming"},  // held
      {entry(2, 30'000'000), false, host::VerifiedTicket{"bo", 1, false}, "update"},    // still held
      {entry(1, 90'000'000), true, std::nullopt, "update"},                             // timed
  };
  for (const auto& a : arrivals) {
    f.recorder->events.clear();
    ASSERT_EQ(f.arrive(a.r, a.focused, a.ticket), -1);
    ASSERT_EQ(f.recorder->events.size(), 1u);
    const std::string& text = f.recorder->events[0].second;
    const json::Value ev = *json::parse(text);
    json::Value expected = host_with_main(f.h, [&](MainState& m) {
      json::Value e;
      for (const auto& q : m.queue)
        if (q.number == a.r.request_id) e.set("request", q.request);
      return e;
    });
    expected.set("type", a.type);
    expected.set("window", *ev.find("window"));
    EXPECT_EQ(text, json::to_text(expected)) << a.r.request_id;
  }
}

TEST(IncomingQueue, RefusalsChangeNothingAndEmitNothing) {
  QueueFixture f;
  for (uint64_t n : {4, 3, 2, 1}) ASSERT_EQ(f.arrive(entry(n, 30'000'000)), -1);
  f.recorder->events.clear();
  EXPECT_EQ(f.arrive(entry(9, 30'000'000)), 0);  // a fifth
  EXPECT_EQ(f.queued(), 4u);

  QueueFixture g;
  host_with_main(g.h, [](MainState& m) { m.blocked.push_back(host::Block{.key = "1234 5678 9012"}); });
  EXPECT_EQ(g.arrive(entry(1, 30'000'000)), 0);                        // blocked key
  EXPECT_EQ(g.arrive(entry(2, 30'000'000, "x"), false, host::VerifiedTicket{"Ana", 1, false}), -1);
  host_with_main(g.h, [](MainState& m) { m.blocked.push_back(host::Block{.key = "k", .account = "ana"}); });
  EXPECT_EQ(g.arrive(entry(3, 30'000'000, "y"), false, host::VerifiedTicket{"ANA", 1, false}), 0);  // blocked account
  EXPECT_EQ(g.arrive(entry(0, 30'000'000, "y")), 0);                  // no request number
  EXPECT_EQ(g.arrive(entry(4, 0, "y")), 0);                           // deadline not after arrival
  EXPECT_EQ(g.queued(), 1u);
  EXPECT_TRUE(f.recorder->events.empty());
  EXPECT_EQ(g.recorder->events.size(), 1u);
}

TEST(IncomingQueue, SortedByNumberWithTheFirstSurfaceAndQueueSize) {
  QueueFixture f;
  ASSERT_EQ(f.arrive(entry(7, 30'000'000), /*focused=*/true), -1);
  ASSERT_EQ(f.arrive(entry(3, 30'000'000), /*focused=*/false), -1);
  auto ev = f.incoming_events();
  EXPECT_FALSE(ev[0].find("window")->as_bool());
  EXPECT_FALSE(ev[1].find("window")->as_bool());  // the burst stays on the first one's surface
  EXPECT_EQ(ev[1].find("request")->find("queue_size")->as_u64(), 2u);
  host_with_main(f.h, [&](MainState& m) {
    ASSERT_EQ(m.queue.size(), 2u);
    EXPECT_EQ(m.queue[0].number, 3u);
    EXPECT_EQ(m.head_req, m.queue[0].req);
    EXPECT_EQ(m.queue[1].request.find("queue_size")->as_u64(), 2u);
  });
}

TEST(IncomingQueue, GoneReasonsAndRemoval) {
  struct Case {
    uint32_t code;
    const char* reason;
  } cases[] = {{0, "answered"}, {1, "declined"}, {2, "cancelled"}, {3, "cancelled"},      {4, "timeout"},
               {5, "busy"},     {6, "activation-failed"}, {7, "cancelled"}, {9, "cancelled"}, {0xffffffffu, "cancelled"}};
  for (const auto& c : cases) EXPECT_STREQ(incoming_gone_reason(c.code), c.reason) << c.code;

  QueueFixture f;
  ASSERT_EQ(f.arrive(entry(1, 30'000'000)), -1);
  ASSERT_EQ(f.arrive(entry(2, 30'000'000)), -1);
  f.recorder->events.clear();
  host_with_main(f.h, [&](MainState& m) { incoming_queue_gone(m, f.h.instance, 1, 4); });
  host_with_main(f.h, [&](MainState& m) { incoming_queue_gone(m, f.h.instance, 77, 1); });  // never queued
  auto ev = f.incoming_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(json::to_text(ev[0]),
            R"({"reason":"timeout","req":"q-)" + f.h.instance + R"(-0000000000000001","type":"gone"})");
  EXPECT_EQ(ev[1].find("req")->as_string(), incoming_req(f.h.instance, 77));
  host_with_main(f.h, [&](MainState& m) {
    ASSERT_EQ(m.queue.size(), 1u);
    EXPECT_EQ(m.queue[0].request.find("queue_size")->as_u64(), 1u);
    EXPECT_EQ(m.head_req, m.queue[0].req);
  });
  EXPECT_FALSE(f.recorder->emitted_under_lock);
}

TEST(IncomingQueue, ClearEndsEveryRequestInOrder) {
  QueueFixture f;
  for (uint64_t n : {2, 1, 3}) ASSERT_EQ(f.arrive(entry(n, 30'000'000)), -1);
  f.recorder->events.clear();
  auto reqs = host_with_main(f.h, [](MainState& m) { return incoming_queue_clear(m); });
  auto ev = f.incoming_events();
  ASSERT_EQ(ev.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].find("req")->as_string(), incoming_req(f.h.instance, i + 1));
    EXPECT_EQ(ev[i].find("reason")->as_string(), "cancelled");
    EXPECT_EQ(reqs[i], incoming_req(f.h.instance, i + 1));
  }
  host_with_main(f.h, [](MainState& m) {
    EXPECT_TRUE(m.queue.empty());
    EXPECT_FALSE(m.head_req);
  });
}

TEST(IncomingPerms, ClipboardAndFilesGoTogether) {
  using V = std::vector<std::string>;
  EXPECT_EQ(native_perms_link_clipboard_files({"view", "files"}), (V{"view", "files", "clipboard"}));
  EXPECT_EQ(native_perms_link_clipboard_files({"clipboard"}), (V{"clipboard", "files"}));
  EXPECT_EQ(native_perms_link_clipboard_files({"view", "input"}), (V{"view", "input"}));
  EXPECT_FALSE(perms_has_input({"Input"}));
  EXPECT_TRUE(perms_has_input({"view", "input"}));
  EXPECT_FALSE(perms_has_clipboard({"clipboard "}));
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

TEST(IncomingShown, OnlyAHeldHeadAsksTheEngine) {
  QueueFixture f;
  ASSERT_EQ(f.arrive(entry(1, 61'000'000)), -1);  // held
  ASSERT_EQ(f.arrive(entry(2, 30'000'000)), -1);
  const std::string head = incoming_req(f.h.instance, 1), second = incoming_req(f.h.instance, 2);
  host_with_main(f.h, [&](MainState& m) {
    EXPECT_EQ(incoming_shown_check(m, second).what, IncomingShownCheck::gone);  // not the head
    EXPECT_EQ(incoming_shown_check(m, "q-other").what, IncomingShownCheck::gone);
    auto c = incoming_shown_check(m, head);
    EXPECT_EQ(c.what, IncomingShownCheck::accept);
    EXPECT_EQ(c.number, 1u);
    EXPECT_FALSE(incoming_queue_shown(m, head, 2, 123));  // the head changed meanwhile
    EXPECT_TRUE(incoming_queue_shown(m, head, 1, kNowMs + 60'000));
    const json::Value& r = m.queue.front().request;
    EXPECT_EQ(r.find("deadline_at")->as_u64(), kNowMs + 60'000);
    EXPECT_FALSE(r.find("awaiting_show")->as_bool());
    EXPECT_EQ(r.find("timeout_s")->as_u64(), 60u);
    EXPECT_EQ(incoming_shown_check(m, head).what, IncomingShownCheck::done);  // shown once: no second ask
    // A second report never moves the deadline.
    EXPECT_TRUE(incoming_queue_shown(m, head, 1, kNowMs + 99'000));
    EXPECT_EQ(m.queue.front().deadline_at, kNowMs + 60'000);
  });

  QueueFixture g;
  ASSERT_EQ(g.arrive(entry(5, 30'000'000)), -1);  // never held: shown at once
  host_with_main(g.h, [&](MainState& m) {
    EXPECT_EQ(incoming_shown_check(m, incoming_req(g.h.instance, 5)).what, IncomingShownCheck::done);
  });
  EXPECT_EQ(incoming_wall_deadline(10'000'000, 4'000'000, 1000), 7000u);
  EXPECT_EQ(incoming_wall_deadline(1, 4'000'000, 1000), 1000u);  // past: no time left
  EXPECT_EQ(incoming_wall_deadline(UINT64_MAX, 0, UINT64_MAX - 5), UINT64_MAX);
}

TEST(IncomingShown, HeadUnchangedComparesTheRequestItself) {
  IncomingRequest q;
  q.info = entry(1, 1).info;
  q.info.extra_len = 3;
  q.info.extra_data[0] = 7;
  RequestInfo same = q.info;
  same.extra_data[5] = 9;  // past the length: not compared
  EXPECT_TRUE(incoming_head_unchanged(q, same));
  RequestInfo big = q.info;
  q.info.extra_len = 1000;  // clamped to 256
  big.extra_len = 256;
  EXPECT_TRUE(incoming_head_unchanged(q, big));
  q.info.extra_len = 3;
  auto differs = [&](auto change) {
    RequestInfo i = q.info;
    change(i);
    return !incoming_head_unchanged(q, i);
  };
  EXPECT_TRUE(differs([](RequestInfo& i) { i.password_login = 1; }));
  EXPECT_TRUE(differs([](RequestInfo& i) { i.viewer_key[31] ^= 1; }));
  EXPECT_TRUE(differs([](RequestInfo& i) { i.extra_data[2] = 1; }));
  EXPECT_TRUE(differs([](RequestInfo& i) { i.dialed = 8; }));
  EXPECT_TRUE(differs([](RequestInfo& i) { i.code[7] = 'x'; }));
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

TEST(IncomingTicket, HostIdFromTheDialledAddressElseTheHostsAddress) {
  constexpr uint64_t kNowS = 1'800'000'000, kHostId = 123'456'789;
  account_server::HostTicketOrder o;
  o.nonce.fill(0x5a);
  o.host_id = kHostId;
  o.viewer_pk.fill(7);
  o.flags = 2;
  o.account_age_days = 400;
  o.name = "Ann";
  o.not_before = kNowS - 60;
  o.not_after = kNowS + 600;
  const std::vector<uint8_t> t = account_server::host_ticket_issue(o, account_server::test_ticket_signer());

  MainState m;
  m.ticket_keys = {account_server::test_ticket_signer().ticket_key()};
  auto verify = [&](uint64_t dialed, std::string address) -> std::string {
    m.address = std::move(address);
    RequestInfo info{};
    std::fill(std::begin(info.viewer_key), std::end(info.viewer_key), 7);
    std::copy(t.begin(), t.end(), info.extra_data);
    info.extra_len = static_cast<uint32_t>(t.size());
    info.dialed = dialed;
    auto r = incoming_verify_request(m, info, kNowS);
    if (r) return r->name + " " + std::to_string(r->account_age_days);
    return r.error() == host::TicketRefusal::unknown_key ? "unknown-key" : "invalid";
  };
  EXPECT_EQ(verify(kHostId, "999"), "Ann 400");  // the dialled address wins
  EXPECT_EQ(verify(0, "+123456789"), "Ann 400");
  EXPECT_EQ(verify(0, "123 456 789"), "invalid");  // not a number: no host id
  EXPECT_EQ(verify(0, "99999999999999999999"), "invalid");
  EXPECT_EQ(verify(999, "123456789"), "invalid");  // names another host
  m.ticket_keys.clear();
  EXPECT_EQ(verify(kHostId, ""), "unknown-key");
  host::Key32 pk{};
  EXPECT_FALSE(native_verify_ticket(m, {}, pk, kHostId, kNowS));  // no ticket
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

TEST(IncomingAnswer, ResultOfTheEngineStep) {
  struct Case {
    int32_t step;
    RequestOutcome reply;
    bool accept;
    const char* want;  // "" success
  } cases[] = {
      {0, {0, 9, 3}, true, ""},
      {1, {1, 9, 0}, false, ""},
      {0, {0, 9, 0}, true, "request-stale"},    // no session came up
      {0, {0, 8, 3}, true, "request-stale"},    // about another request
      {1, {1, 9, 0}, true, "request-stale"},    // an accept refused
      {3, {3, 9, 0}, true, "request-not-head"},
      {4, {4, 9, 0}, false, "request-expired"},
      {5, {5, 9, 0}, true, "host-busy"},
      {6, {6, 9, 0}, true, "request-stale"},
      {7, {0, 0, 0}, true, "request-cancelled"},  // the step stopped before the engine
      {4, {5, 9, 0}, true, "request-stale"},    // the reply disagrees with the step
      {-1, {0, 9, 0}, true, "request-stale"},
      {12, {12, 9, 0}, false, "request-stale"},
  };
  for (const auto& c : cases) {
    auto r = incoming_answer_result(c.step, c.reply, 9, c.accept);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.step << " " << c.reply.request_id;
  }
}

}  // namespace
}  // namespace quil::desktop
