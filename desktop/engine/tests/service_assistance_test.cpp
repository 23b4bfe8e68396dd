// Remote help through the host worker, with the worker's end of the pipe played here over a socket
// pair under the test clock: the lines byte for byte, which replies a call takes, the 16 waiting
// calls, heartbeats, the checks on the worker's status, probe and recovery, and the lease end.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <thread>

#include "eventually.h"
#include "quil/account/secret_store.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/service_assistance.h"
#include "temp_dir.h"
#include "assist_link.h"

namespace quil::desktop {
namespace {

using quil::testing::eventually;

// "[v,v,...]" of n numbers.
std::string nums(size_t n, int v) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

Nonce nonce_of(uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

Lease lease_of(std::string boot, std::string id, uint8_t nonce, uint64_t pipe_generation = 3) {
  Lease l;
  l.worker_boot = std::move(boot);
  l.lease_id = std::move(id);
  l.authority_nonce = nonce_of(nonce);
  l.pipe_generation = pipe_generation;
  l.client_pid = 7;
  l.console_session = 1;
  l.host_key = nonce_of(9);
  l.name = "PC";
  l.platform = "windows";
  return l;
}

std::string lease_text(const Lease& l) { return json::compact_text(records::lease_to_json(l)); }

TEST(AssistanceLines, ByteForByte) {
  const Lease l = lease_of("b1", "c-1", 0);
  const std::string lt = lease_text(l);
  EXPECT_EQ(lt, R"({"authority_nonce":)" + nums(32, 0) + R"(,"client_pid":7,"console_session":1,"host_key":)" +
                    nums(32, 9) + R"(,"lease_id":"c-1","name":"PC","pipe_generation":3,"platform":"windows",)"
                                  R"("worker_boot":"b1"})");
  host::Claim c{"id", "cl", nonce_of(1), nonce_of(2), nonce_of(3), "acct", "sess", "jkt", "e@x", "dev"};
  host::Receipt r{{1, 2}, {3}, {0, 0, 0, 0, 0, 0, 0, 8}};
  struct Case {
    AssistanceOp op;
    std::string line;
    std::string reply;
    std::optional<Nonce> nonce;
  };
  const Case cases[] = {
      {assistance_op_probe(), R"({"t":"assistance_probe"})", "probe", std::nullopt},
      {assistance_op_prepare(nonce_of(0), 77),
       R"({"authority_nonce":)" + nums(32, 0) + R"(,"indicator_hwnd":77,"t":"assistance_prepare"})", "prepare",
       nonce_of(0)},
      {assistance_op_sign(l, {104, 105}), R"({"lease":)" + lt + R"(,"message":[104,105],"t":"assistance_sign"})",
       "sign", l.authority_nonce},
      {assistance_op_start(l, "a-1", nonce_of(5), 1700000600, {{{1, 2, 3, 4, 5, 6, 7, 8}, nonce_of(6)}}),
       R"({"discovery_secret":)" + nums(32, 5) + R"(,"expires_at":1700000600,"id":"a-1","keys":[[[1,2,3,4,5,6,7,8],)" +
           nums(32, 6) + R"(]],"lease":)" + lt + R"(,"t":"assistance_start"})",
       "start", l.authority_nonce},
      {assistance_op_install_claim(l, c),
       R"({"claim":{"authority_nonce":)" + nums(32, 1) + R"(,"claim_id":"cl","helper_account":"acct",)"
       R"("helper_auth_session":"sess","helper_device_name":"dev","helper_email":"e@x","helper_jkt":"jkt",)"
       R"("host_key":)" + nums(32, 2) + R"(,"id":"id","viewer_key":)" + nums(32, 3) + R"(},"lease":)" + lt +
           R"(,"t":"assistance_install_claim"})",
       "install_claim", l.authority_nonce},
      {assistance_op_answer(l, "r1", true, {"view", "control"}, r),
       R"({"accept":true,"lease":)" + lt + R"(,"perms":["view","control"],"receipt":{"key_id":[0,0,0,0,0,0,0,8],)"
       R"("message":[1,2],"signature":[3]},"req":"r1","t":"assistance_answer"})",
       "answer", l.authority_nonce},
      {assistance_op_answer(l, "r1", false, {}, std::nullopt),
       R"({"accept":false,"lease":)" + lt + R"(,"perms":[],"receipt":null,"req":"r1","t":"assistance_answer"})",
       "answer", l.authority_nonce},
      {assistance_op_end(l), R"({"lease":)" + lt + R"(,"t":"assistance_end"})", "end", l.authority_nonce},
      {assistance_op_recover("c-1", nonce_of(4)),
       R"({"authority_nonce":)" + nums(32, 4) + R"(,"prepare_id":"c-1","t":"assistance_recover"})", "recover",
       nonce_of(4)},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(link_line_from_json(k.op.line), k.line + "\n");
    EXPECT_EQ(k.op.reply_operation, k.reply) << k.line;
    EXPECT_EQ(k.op.reply_nonce, k.nonce) << k.line;
  }
  // The heartbeat carries neither a command id nor a generation, so that the worker takes it.
  const std::string beat = assistance_heartbeat_line(l, 42);
  EXPECT_EQ(beat, R"({"indicator_hwnd":42,"lease":)" + lt + R"(,"t":"assistance_heartbeat"})" + "\n");
  auto parsed = host::assistance_wire_parse_command(beat);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->command_id);
}

AssistanceReply read_reply(const json::Value& v) {
  auto ev = records::host_pipe_reply_parse(json::compact_text(v));
  EXPECT_TRUE(ev);
  return std::get<AssistanceReply>(std::get<records::HostReply>(*ev));
}

TEST(AssistanceReplies, ResultsByOperation) {
  const json::Value nonce = *json::parse(nums(32, 1));
  const json::Value lease = records::lease_to_json(lease_of("b", "c-1", 1));
  json::Value tenth = lease;
  tenth.set("extra", 1);
  auto data = [](const std::string& text) { return *json::parse(text); };
  struct Case {
    std::string op;
    std::optional<json::Value> data;
    std::optional<std::string> error;
    std::string want;  // "" : the data comes back
  };
  const std::string lt = json::compact_text(lease), tt = json::compact_text(tenth);
  const Case cases[] = {
      {"end", data(R"({"ended":true,"lease":)" + lt + "}"), std::nullopt, ""},
      {"end", data(R"({"ended":true,"lease":)" + tt + "}"), std::nullopt, "assistance-stale"},  // a tenth key
      {"end", data(R"({"ended":false,"lease":)" + lt + "}"), std::nullopt, "assistance-stale"},
      {"end", std::nullopt, std::nullopt, "assistance-stale"},
      {"end", data(R"({"ended":true,"lease":)" + lt + "}"), "assistance-active", "assistance-active"},
      {"end", std::nullopt, "Assistance-active", "assistance-stale"},
      {"end", std::nullopt, "assistance 2", "assistance-stale"},
      {"end", std::nullopt, std::string(127, 'a'), std::string(127, 'a')},
      {"end", std::nullopt, std::string(128, 'a'), "assistance-stale"},
      {"sign", data(R"({"signature":)" + nums(64, 1) + "}"), std::nullopt, ""},
      {"sign", data(R"({"signature":)" + nums(63, 1) + "}"), std::nullopt, "assistance-proof"},
      {"sign", std::nullopt, std::nullopt, "assistance-proof"},
      {"start", data(R"({"started":true,"worker_generation":"g"})"), std::nullopt, ""},
      {"start", data(R"({"started":true,"worker_generation":""})"), std::nullopt, "assistance-stale"},
      {"install_claim", data(R"({"installed":true})"), std::nullopt, ""},
      {"answer", data(R"({"code":0,"req":"r","session_epoch":"5"})"), std::nullopt, ""},
      {"answer", data(R"({"code":"0","req":"r","session_epoch":"5"})"), std::nullopt, "assistance-stale"},
      {"recover", data(R"({"ended":false,"lease":)" + lt + "}"), std::nullopt, ""},
      {"probe", data(R"({"active":false,"clean":true,"current":null,"worker_boot":"b"})"), std::nullopt, ""},
      {"probe", data(R"({"active":false,"clean":"true","current":null,"worker_boot":"b"})"), std::nullopt,
       "assistance-stale"},
  };
  for (const auto& k : cases) {
    json::Value v = reply_value(k.op, nonce, k.data, k.error);
    v.set("later_key", "ignored");  // keys outside the six are read past
    auto r = assistance_result(read_reply(v));
    if (k.want.empty()) {
      ASSERT_TRUE(r) << json::compact_text(v) << " " << r.error();
      EXPECT_EQ(*r, *k.data);
    } else {
      ASSERT_FALSE(r) << json::compact_text(v);
      EXPECT_EQ(r.error(), k.want) << json::compact_text(v);
    }
  }
  EXPECT_EQ(assistance_result(tl::unexpected(std::string("assistance-timeout"))).error(), "assistance-timeout");
}

// ---- Through the link

TEST_F(AssistLink, TakesOnlyTheReplyThatMatchesInEveryIdentifier) {
  connect();
  const Lease l = lease_of("b", "c-1", 1);
  auto f = call(assistance_op_end(l), "my-id");
  const std::string sent_text = *worker.line();
  EXPECT_EQ(sent_text, R"({"command_id":"my-id","connection_generation":)" + std::to_string(g) + R"(,"lease":)" +
                           lease_text(l) + R"(,"t":"assistance_end"})");
  const json::Value nonce = *json::parse(nums(32, 1));
  const json::Value data = *json::parse(R"({"ended":true,"lease":)" + lease_text(l) + "}");
  const json::Value wrong[] = {
      reply_value("start", nonce, data, {}, "my-id", g),              // another operation
      reply_value("end", json::Value(), data, {}, "my-id", g),        // no nonce where one is expected
      reply_value("end", *json::parse(nums(32, 2)), data, {}, "my-id", g),  // another nonce
      reply_value("end", nonce, data, {}, "my-id", g + 1),            // a stale generation
      reply_value("end", nonce, data, {}, "other-id", g),             // another call's
  };
  for (const auto& w : wrong) worker.send(json::compact_text(w));
  worker.send(R"({"t":"notice","what":"after"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ready(f));
  worker.send(json::compact_text(reply_value("end", nonce, data, "assistance-x", "my-id", g)));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->error, "assistance-x");

  // A probe expects no nonce: a reply that carries one is dropped, and the call runs out of time.
  auto p = call(assistance_op_probe());
  json::Value sent = *json::parse(*worker.line());
  worker.send(json::compact_text(reply_value("probe", nonce, *json::parse("{}"), {},
                                             sent.find("command_id")->as_string(), g)));
  EXPECT_EQ(sent.find("command_id")->as_string().size(), 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ready(p));
  clock.advance_ms(15'000);
  EXPECT_EQ(p.get().error(), "assistance-timeout");

  // The pipe reconnects before the reply: the call fails at once.
  auto late = call(assistance_op_probe());
  ASSERT_TRUE(worker.line());
  connect();
  EXPECT_EQ(late.get().error(), kDisconnected);
}

TEST_F(AssistLink, SixteenWaitAndTheSeventeenthIsBusy) {
  connect();
  std::vector<std::future<tl::expected<AssistanceReply, std::string>>> calls;
  std::vector<json::Value> sent;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(call(assistance_op_probe()));
    sent.push_back(*json::parse(*worker.line()));
  }
  EXPECT_EQ(assistance_service_call(*link, assistance_op_probe()).error(), "assistance-busy");
  EXPECT_EQ(worker.line(200), std::nullopt);  // the refused call wrote nothing
  const json::Value probe = *json::parse(R"({"active":false,"clean":true,"current":null,"worker_boot":"b"})");
  answer(sent[3], probe);
  ASSERT_TRUE(calls[3].get());
  auto next = call(assistance_op_probe());
  json::Value line = *json::parse(*worker.line());
  answer(line, probe);
  EXPECT_TRUE(next.get());
  // A lost pipe fails every waiting call at once, not after 15 s.
  worker.s.shutdown();
  for (size_t i = 0; i < calls.size(); ++i)
    if (i != 3) {
      EXPECT_EQ(calls[i].get().error(), kDisconnected);
    }
}

TEST_F(AssistLink, TheWorkerMustOfferAssistanceOnThisConnection) {
  EXPECT_EQ(assistance_service_call(*link, assistance_op_probe()).error(), kNotConnected);
  const std::string statuses[] = {
      R"({"t":"status"})",
      R"({"t":"status","capabilities":{"assistance_v1":"true"}})",
      R"({"t":"status","capabilities":{"assistance_v1":1}})",
  };
  connect(std::nullopt);
  for (const auto& s : statuses) {
    worker.send(s);
    ASSERT_TRUE(eventually([&] { return link->status_view().snapshot == json::parse(s).value(); }));
    EXPECT_EQ(assistance_service_call(*link, assistance_op_probe()).error(), "assistance-service-unsupported") << s;
    EXPECT_FALSE(service_assistance_capable(*link));
  }
  worker.send(kStatus);
  ASSERT_TRUE(eventually([&] { return service_assistance_capable(*link); }));
  // After a reconnection the earlier connection's status no longer counts.
  connect(std::nullopt);
  EXPECT_FALSE(service_assistance_capable(*link));
  EXPECT_EQ(assistance_service_call(*link, assistance_op_probe()).error(), "assistance-service-unsupported");
}

// A link made a moment ago has no status yet: a start waits for it, but never for a status that came
// without the capability, and not past four whole seconds.
TEST_F(AssistLink, SupportIsWaitedForOnlyWhileNoStatusCameOnThisConnection) {
  connect(std::nullopt);
  auto waiting = std::async(std::launch::async, [&] { return service_assistance_supported(*link); });
  worker.send(kStatus);
  EXPECT_TRUE(waiting.get());

  connect(R"({"t":"status"})");
  EXPECT_EQ(service_assistance_supported(*link).error(), "assistance-service-unsupported");

  connect(std::nullopt);
  auto silent = std::async(std::launch::async, [&] { return service_assistance_supported(*link); });
  // The clock moves a second at a time while it waits: never given up before five of them.
  int seconds = 0;
  while (silent.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && seconds < 60) {
    clock.advance_ms(1000);
    ++seconds;
  }
  EXPECT_GE(seconds, 5);
  EXPECT_EQ(silent.get().error(), "assistance-service-unsupported");
}

TEST_F(AssistLink, HeartbeatsRunWhileTheLeaseIsActiveOnItsConnection) {
  connect();
  auto lease = std::make_shared<ServiceLease>();
  lease->lease = lease_of("b", "c-1", 1);
  lease->connection_generation = g;
  lease->owned = true;
  lease->indicator = 42;
  lease->heartbeat = true;
  std::promise<void> ended;
  auto task_end = ended.get_future();
  std::thread task([&] {
    service_assistance_watch(*link, lease);
    ended.set_value();
  });
  const std::string beat = assistance_heartbeat_line(lease->lease, 42);
  EXPECT_EQ(worker.line().value_or("<no heartbeat>") + "\n", beat);
  EXPECT_EQ(worker.line(200), std::nullopt);
  clock.advance_ms(2000);
  EXPECT_EQ(worker.line().value_or("<no second heartbeat after the period>") + "\n", beat);
  lease->heartbeat = false;
  clock.advance_ms(2000);
  // It ends at its next pass, which the period just passed has brought.
  if (task_end.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the heartbeat task did not end within 10 s of its period passing with the heartbeat off";
    while (task_end.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) clock.advance_ms(2000);
  }
  task.join();
  EXPECT_EQ(worker.line(200), std::nullopt);

  // A lease of an earlier connection: nothing is written and the task ends at once.
  lease->heartbeat = true;
  connect();
  EXPECT_EQ(service_assistance_heartbeat(*link, *lease).error(), "assistance-stale");
  service_assistance_watch(*link, lease);
  lease->connection_generation = g;
  lease->owned = false;
  EXPECT_EQ(service_assistance_heartbeat(*link, *lease).error(), "assistance-stale");
  EXPECT_EQ(worker.line(200), std::nullopt);
}

TEST_F(AssistLink, ConfirmsTheRunningAssistanceFromTheStatus) {
  connect(R"({"t":"status","capabilities":{"assistance_v1":true},"temporary":true,"assistance_id":"a1",)"
          R"("worker_generation":"w1","session":{"x":1}})");
  ServiceLease lease;
  lease.connection_generation = g;
  lease.owned = true;
  EXPECT_EQ(service_assistance_confirm(*link, lease).error(), "assistance-stale");  // no assistance id yet
  lease.assistance_id = "a1";
  lease.worker_generation = "w1";
  EXPECT_EQ(service_assistance_confirm(*link, lease), false);
  lease.session_expected = true;
  EXPECT_EQ(service_assistance_confirm(*link, lease), true);
  lease.worker_generation = "w2";
  EXPECT_EQ(service_assistance_confirm(*link, lease).error(), "assistance-stale");
  lease.worker_generation = "w1";
  lease.connection_generation = g + 1;
  EXPECT_EQ(service_assistance_confirm(*link, lease).error(), "assistance-stale");
}

TEST_F(AssistLink, ThePendingHelperRequest) {
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 1
  auto request = [&](const std::string& req, const std::string& received) {
    return R"({"req":")" + req + R"(","temporary":true,"helper_verified":true,"viewer_pk":")" + key +
           R"(","helper_email":"h@x","worker_generation":"w1","assistance_id":"a1","received_at":)" + received +
           R"(,"deadline_at":1700000000000})";
  };
  auto status = [&](const std::string& first) {
    return R"({"t":"status","capabilities":{"assistance_v1":true},"pending_requests":[)" + first + "]}";
  };
  EXPECT_EQ(service_pending_request_get(*link, "r1").error(), "request-gone");
  connect(status(request("r1", "5")));
  ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
  auto e = service_pending_request_get(*link, "r1");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->helper_email, "h@x");
  EXPECT_EQ(e->received_at, 5u);
  EXPECT_EQ(e->deadline_at, 1700000000000u);
  EXPECT_EQ(e->connection_generation, g);
  EXPECT_EQ(e->viewer_key, nonce_of(1));
  EXPECT_FALSE(e->is_agent);
  EXPECT_EQ(service_pending_request_get(*link, "r2").error(), "request-gone");
  for (const std::string received : {"1.5", "-1"}) {
    connect(status(request("r1", received)));
    ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
    EXPECT_EQ(service_pending_request_get(*link, "r1").error(), "assistance-stale") << received;
  }

  // The worker's "incoming" line comes before the status that queues the request: an answer read
  // between the two waits for that status rather than calling the request stale.
  connect();
  std::string incoming = request("r3", "7");
  incoming.insert(1, R"("t":"incoming",)");
  worker.send(incoming);
  ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
  auto got = std::async(std::launch::async, [&] { return service_pending_request_get(*link, "r3"); });
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  worker.send(status(request("r3", "7")));
  auto r3 = got.get();
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(r3->received_at, 7u);
}

// ---- Probe and recovery, and the lease end

struct Recovery : AssistLink {
  const Nonce n = nonce_of(1);
  void remember(std::optional<Lease> lease, std::string id = "c-1") {
    std::lock_guard p(link->preparation_lock);
    link->assistance_sessions[n] = AssistancePreparation{std::move(id), std::move(lease)};
  }
  bool remembered() {
    std::lock_guard p(link->preparation_lock);
    return link->assistance_sessions.count(n) > 0;
  }
  json::Value recover_data(const Lease& l, bool ended) {
    json::Value d = json::Object{};
    d.set("lease", records::lease_to_json(l));
    d.set("ended", ended);
    return d;
  }
  json::Value probe_data(const std::string& boot, json::Value clean, bool active, json::Value current = {}) {
    json::Value d = json::Object{};
    d.set("worker_boot", boot);
    d.set("clean", std::move(clean));
    d.set("active", active);
    d.set("current", std::move(current));
    return d;
  }
  json::Value next_sent(std::string_view t) {
    auto l = worker.line();
    if (!l) return json::Value();
    json::Value v = *json::parse(*l);
    EXPECT_EQ(v.find("t")->as_string(), t);
    return v;
  }
};

TEST_F(Recovery, ProvesTheLeaseOverOrFails) {
  connect();
  const Lease old_run = lease_of("boot-1", "c-1", 1);
  const Lease new_run = lease_of("boot-2", "c-1", 1, 1);
  struct Case {
    const char* name;
    std::optional<Lease> remembered;
    json::Value recover;  // the recover reply's data
    std::optional<json::Value> probe;
    std::string want;  // "": success
    bool with_boot = false;
  };
  Lease other_id = new_run;
  other_id.lease_id = "c-2";
  Lease other_generation = old_run;
  other_generation.pipe_generation = 4;
  const Case cases[] = {
      {"never answered", std::nullopt, recover_data(new_run, true), std::nullopt, ""},
      {"the same lease", old_run, recover_data(old_run, true), std::nullopt, ""},
      {"not ended", old_run, recover_data(old_run, false), std::nullopt, "assistance-stale"},
      {"another lease id", std::nullopt, recover_data(other_id, true), std::nullopt, "assistance-stale"},
      {"a new run", old_run, recover_data(new_run, true), probe_data("boot-2", true, false), "", true},
      {"the same run", other_generation, recover_data(old_run, true), probe_data("boot-1", true, false),
       "assistance-stale"},
      {"still active", old_run, recover_data(new_run, true), probe_data("boot-2", true, true), "assistance-stale"},
      {"clean as text", old_run, recover_data(new_run, true), probe_data("boot-2", "true", false),
       "assistance-stale"},
  };
  for (const auto& k : cases) {
    remember(k.remembered);
    auto f = std::async(std::launch::async, [&] { return assistance_probe_recover(*link, n); });
    answer(next_sent("assistance_recover"), k.recover);
    if (k.probe) answer(next_sent("assistance_probe"), *k.probe);
    auto r = f.get();
    EXPECT_EQ(worker.line(100), std::nullopt) << k.name;  // nothing more was sent
    if (k.want.empty()) {
      ASSERT_TRUE(r) << k.name << ": " << r.error();
      EXPECT_EQ(r->lease, k.remembered.value_or(new_run)) << k.name;
      EXPECT_EQ(r->worker_boot.has_value(), k.with_boot) << k.name;
      EXPECT_FALSE(remembered()) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error(), k.want) << k.name;
      EXPECT_TRUE(remembered()) << k.name;  // kept for a later attempt
    }
  }
}

TEST_F(Recovery, WithoutAPreparationNothingIsSentAndAProbedLeaseIsLearnt) {
  connect();
  EXPECT_EQ(assistance_probe_recover(*link, n).error(), "assistance-stale");
  EXPECT_EQ(worker.line(100), std::nullopt);

  remember(lease_of("boot-1", "c-1", 1));
  auto f = std::async(std::launch::async, [&] { return assistance_probe_recover(*link, n); });
  answer(next_sent("assistance_recover"), recover_data(lease_of("boot-2", "c-1", 1), true));
  json::Value current = json::Object{};
  current.set("lease", records::lease_to_json(lease_of("boot-2", "c-9", 5)));
  current.set("prepared", true);
  current.set("ended", false);
  answer(next_sent("assistance_probe"), probe_data("boot-2", true, true, current));
  EXPECT_EQ(f.get().error(), "assistance-stale");
  std::lock_guard p(link->preparation_lock);
  ASSERT_TRUE(link->assistance_sessions.count(nonce_of(5)));
  EXPECT_EQ(link->assistance_sessions.at(nonce_of(5)).prepare_id, "c-9");
}

TEST_F(Recovery, TheLeaseEndConfirmsOrRecovers) {
  connect();
  // An attached app, so that the assistance hold shows in what the link says to the worker.
  link->set_app_attached(true);
  const std::string shown = R"({"request_shown_v1":true,"t":"hello"})";
  EXPECT_EQ(worker.line(), shown);
  const Lease held = lease_of("boot-1", "c-1", 1);
  auto make = [&](bool with_lease) {
    auto prep = std::make_unique<ServicePreparation>();
    prep->link = link;
    prep->authority_nonce = n;
    if (with_lease) {
      auto s = std::make_shared<ServiceLease>();
      s->lease = held;
      s->connection_generation = g;
      s->owned = true;
      s->heartbeat = true;
      prep->service_lease.with([&](auto& slot) { slot = s; });
    }
    remember(held);
    link->set_assistance_hold(true);
    EXPECT_EQ(worker.line(), R"({"t":"hello"})");
    return prep;
  };
  auto end_of = [&](ServicePreparation& p) {
    return std::async(std::launch::async, [&] { return assistance_lease_end(nullptr, nullptr, p); });
  };
  Lease other = held;
  other.lease_id = "c-2";
  struct Case {
    const char* name;
    bool with_lease;
    std::optional<json::Value> end;           // none: no lease, no end line
    std::optional<std::string> end_error;
    bool recovers;
  };
  const Case cases[] = {
      {"confirmed", true, recover_data(held, true), std::nullopt, false},
      {"an error, then recovery", true, std::nullopt, "assistance-storage", true},
      {"another lease named", true, recover_data(other, true), std::nullopt, true},
      {"nothing held", false, std::nullopt, std::nullopt, true},
  };
  for (const auto& k : cases) {
    auto prep = make(k.with_lease);
    auto f = end_of(*prep);
    if (k.with_lease) answer(next_sent("assistance_end"), k.end, k.end_error);
    if (k.recovers) answer(next_sent("assistance_recover"), recover_data(held, true));
    auto r = f.get();
    ASSERT_TRUE(r) << k.name << ": " << r.error();
    EXPECT_TRUE(prep->ended) << k.name;
    EXPECT_FALSE(remembered()) << k.name;
    if (k.with_lease) {
      EXPECT_FALSE(prep->service_lease.with([](auto& s) { return s->heartbeat.load(); })) << k.name;
    }
    // The hold is lifted: the app presents itself again.
    EXPECT_EQ(worker.line(), shown) << k.name;
    // Once ended, a second end sends nothing.
    EXPECT_TRUE(assistance_lease_end(nullptr, nullptr, *prep));
    EXPECT_EQ(worker.line(100), std::nullopt) << k.name;
  }

  // A recovery that fails leaves everything as it was, so that the end can run again.
  auto prep = make(true);
  auto f = end_of(*prep);
  answer(next_sent("assistance_end"), std::nullopt, "assistance-stale");
  answer(next_sent("assistance_recover"), recover_data(held, false));
  EXPECT_EQ(f.get().error(), "assistance-stale");
  EXPECT_FALSE(prep->ended);
  EXPECT_TRUE(remembered());
  EXPECT_FALSE(link->presents());  // still held
}

TEST_F(Recovery, TheTemporaryIdentityIsGivenBackLast) {
  ::setenv("TERVANE_API_URL", "https://127.0.0.1:9/", 1);
  account::MemorySecretStore store;
  auto account = account_setup({.keystore = {[&](std::string_view e) { return store.read(e); },
                                             [&](std::string_view e, std::string_view v) { return store.write(e, v); },
                                             [&](std::string_view e) { return store.remove_checked(e); }},
                                .api = {}});
  ::unsetenv("TERVANE_API_URL");
  connect();
  const Lease held = lease_of("boot-1", "c-1", 1);
  ServicePreparation prep;
  prep.link = link;
  prep.authority_nonce = n;
  auto s = std::make_shared<ServiceLease>();
  s->lease = held;
  s->owned = true;
  prep.service_lease.with([&](auto& slot) { slot = s; });
  // The identity the start took was replaced meanwhile: the end fails and changes nothing more.
  auto replaced = account_begin_temporary_identity(*account, "helper");
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(account_end_temporary_identity(*account, *replaced));
  auto current = account_begin_temporary_identity(*account, "helper");
  ASSERT_TRUE(current);
  prep.service_identity.with([&](auto& slot) { slot = *replaced; });
  link->set_assistance_hold(true);
  for (const auto& item : {std::pair{*replaced, std::string(kTemporaryIdentityStale)},
                            std::pair{*current, std::string()}}) {
    const auto& identity = item.first;  // a name of its own: clang 14 cannot capture a structured binding
    const auto& want = item.second;
    prep.service_identity.with([&](auto& slot) { slot = identity; });
    auto f = std::async(std::launch::async, [&] { return assistance_lease_end(nullptr, account.get(), prep); });
    answer(next_sent("assistance_end"), recover_data(held, true));
    auto r = f.get();
    EXPECT_EQ(r ? std::string() : r.error(), want);
    EXPECT_EQ(prep.ended.load(), want.empty());
    EXPECT_EQ(prep.service_identity.with([](auto& slot) { return slot.has_value(); }), !want.empty());
  }
  EXPECT_EQ(account_require_client(*account).error(), kAwaitingSignIn);  // the identity is no longer held
}

}  // namespace
}  // namespace quil::desktop
