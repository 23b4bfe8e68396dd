// Remote help hosted by the host worker, the worker's end played over a socket pair: the start
// prepares, has the statement signed, publishes and starts; the pill's confirmations reach the
// worker as heartbeats with its window; the stop gives the lease back; a stop asked for during the
// prepare call cancels the start, which then gives back the lease it got.
#include <gtest/gtest.h>

#include <unistd.h>

#include "assist_link.h"
#include "assistance_fixture.h"
#include "quil/base/hex.h"

namespace quil::desktop::test {
namespace {

struct ServiceStart : AssistLink, AssistanceFixture {
  ServiceStart() { assist->link = link; }
  ~ServiceStart() override {
    // The fixture's own stop must not wait on a worker that is gone: nothing is left to end by then.
    assist->link = nullptr;
  }

  // The next line the link wrote that is not a heartbeat.
  json::Value next_operation(std::string_view t) {
    for (;;) {
      auto l = worker.line();
      if (!l) return json::Value();
      json::Value v = *json::parse(*l);
      if (v.find("t")->as_string() == "assistance_heartbeat") continue;
      EXPECT_EQ(v.find("t")->as_string(), t);
      return v;
    }
  }
  // The lease the worker grants for a prepare line.
  Lease lease_for(const json::Value& prepare) {
    Lease l;
    l.worker_boot = "boot-1";
    l.lease_id = prepare.find("command_id")->as_string();
    auto nonce = json::from_value<Nonce>(*prepare.find("authority_nonce"));
    l.authority_nonce = *nonce;
    l.pipe_generation = 3;
    l.client_pid = static_cast<uint32_t>(::getpid());
    l.console_session = 1;
    l.host_key.fill(9);
    l.name = "PC";
    l.platform = "windows";
    return l;
  }
  // The worker's confirmation that it ended this very lease.
  static json::Value ended_data(const Lease& l) {
    json::Value d = json::Object{};
    d.set("lease", records::lease_to_json(l));
    d.set("ended", true);
    return d;
  }
  // The worker's prepare answer: the lease, prepared and not ended.
  static json::Value prepared_data(const Lease& l) {
    json::Value d = json::Object{};
    d.set("lease", records::lease_to_json(l));
    d.set("prepared", true);
    d.set("ended", false);
    return d;
  }
};

TEST_F(ServiceStart, StartThroughTheWorkerShowsTheCodeAndTheStopGivesTheLeaseBack) {
  connect();
  auto started = std::async(std::launch::async, [this] { return assistance_start_local(assist); });
  const json::Value prepare = next_operation("assistance_prepare");
  EXPECT_EQ(prepare.find("indicator_hwnd")->as_u64(), 0x3a00002u);  // the main window
  const Lease lease = lease_for(prepare);
  answer(prepare, prepared_data(lease));
  const json::Value sign = next_operation("assistance_sign");
  EXPECT_EQ(json::compact_text(*sign.find("message")), "[1,2,3]");
  json::Value sig = json::Object{};
  json::Array bytes(64, json::Value(uint64_t{5}));
  sig.set("signature", json::Value(bytes));
  answer(sign, sig);
  const json::Value start = next_operation("assistance_start");
  EXPECT_EQ(start.find("id")->as_string(), "a1");
  json::Value go = json::Object{};
  go.set("started", true);
  go.set("worker_generation", "wg-1");
  answer(start, go);
  auto status = started.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->find("state")->as_string(), "inviting");
  EXPECT_TRUE(engine.service_preparation.with([](auto& p) { return p == nullptr; }));

  // The worker reports the assistance it runs under this computer's key: the code shows.
  worker.send(R"({"t":"status","capabilities":{"assistance_v1":true},"temporary":true,"assistance_id":"a1",)"
              R"("worker_generation":"wg-1","host_key":")" + hex_encode(lease.host_key.data(), 32) +
              R"(","address":"123456789"})");
  ASSERT_TRUE(quil::testing::eventually([&] {
    return !assistance_status_snapshot(*assist).find("code")->is_null();
  }));
  EXPECT_EQ(assistance_status_snapshot(*assist).find("code")->as_string(), "123456781");

  // The pill's confirmation goes to the worker with the pill's window.
  ASSERT_TRUE(assistance_indicator_touch(*assist, "pill", "a1"));
  for (;;) {
    auto l = worker.line();
    ASSERT_TRUE(l);
    json::Value v = *json::parse(*l);
    if (v.find("t")->as_string() == "assistance_heartbeat" && v.find("indicator_hwnd")->as_u64() == 0x3a00001u) break;
  }

  // The stop: the lease is given back, the identity ended, nothing left.
  auto stopped = std::async(std::launch::async, [this] { return assistance_end(assist, "main"); });
  const json::Value end = next_operation("assistance_end");
  answer(end, ended_data(lease));
  auto s = stopped.get();
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(identity_held());
  EXPECT_FALSE(assistance_in_progress(engine));
  EXPECT_EQ(json::parse(*last_event("assistance-state"))->find("state")->as_string(), "ended");
  EXPECT_TRUE(quil::testing::eventually([&] { return server->withdrawn == 1; }));
}

TEST_F(ServiceStart, WorkerSessionProbeFollowsTheWorkersStatusAndTheStartsAge) {
  connect(R"({"t":"status","capabilities":{"assistance_v1":true},"temporary":true,"assistance_id":"a1",)"
          R"("worker_generation":"wg-1"})");
  ServicePreparation prep;
  prep.link = link;
  EXPECT_TRUE(assistance_worker_session_probe(prep, false));  // no lease
  auto lease = std::make_shared<ServiceLease>();
  lease->connection_generation = g;
  lease->owned = true;
  lease->assistance_id = "a1";
  lease->worker_generation = "wg-1";
  prep.service_lease.with([&](auto& slot) { slot = lease; });
  prep.service_start.with([&](auto& at) { at = mono_us(); });
  // Confirmed, no session: fresh; with the check asked for, still fresh until 6 s have passed.
  EXPECT_FALSE(assistance_worker_session_probe(prep, false));
  EXPECT_FALSE(assistance_worker_session_probe(prep, true));
  clock.advance_ms(6'000);
  EXPECT_TRUE(assistance_worker_session_probe(prep, true));
  // Another worker generation no longer confirms it.
  lease->worker_generation = "wg-2";
  EXPECT_TRUE(assistance_worker_session_probe(prep, false));
  // A session the worker shows after an accepted answer is remembered.
  lease->worker_generation = "wg-1";
  lease->session_expected = true;
  connect(R"({"t":"status","capabilities":{"assistance_v1":true},"temporary":true,"assistance_id":"a1",)"
          R"("worker_generation":"wg-1","session":{"viewer_name":"helper"}})");
  lease->connection_generation = g;
  EXPECT_FALSE(assistance_worker_session_probe(prep, true));
  EXPECT_TRUE(prep.session_seen.load());
}

TEST_F(ServiceStart, StopDuringThePrepareCallCancelsAndTheLeaseGoesBack) {
  connect();
  auto started = std::async(std::launch::async, [this] { return assistance_start_local(assist); });
  const json::Value prepare = next_operation("assistance_prepare");
  const Lease lease = lease_for(prepare);
  assistance_close_and_stop(assist);  // queues behind the start
  answer(prepare, prepared_data(lease));
  const json::Value end = next_operation("assistance_end");
  answer(end, ended_data(lease));
  auto status = started.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "assistance-cancelled");
  ASSERT_TRUE(assistance_stop_run(assist, nullptr, false));
  EXPECT_FALSE(identity_held());
  EXPECT_FALSE(assistance_in_progress(engine));
  EXPECT_EQ(server->created, 0);
}

TEST_F(ServiceStart, HiddenMainWindowRefusesBeforeTheWorkerIsAsked) {
  connect();
  windows->main_visible = false;
  auto status = assistance_start_local(assist);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "assistance-indicator-unavailable");
  EXPECT_FALSE(worker.line(200));
  EXPECT_FALSE(identity_held());
  EXPECT_FALSE(assistance_in_progress(engine));
}

}  // namespace
}  // namespace quil::desktop::test
