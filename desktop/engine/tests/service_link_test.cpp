// The link over real sockets: one connection driven through a socket pair (the worker's end in the
// test) under the test clock, and the connection task against sockets served here and by another user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "in_ci.h"
#include "link_fakes.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/host_route.h"
#include "quil/desktop/engine/own_host_binding.h"
#include "quil/desktop/engine/service_link.h"
#include "staged_program.h"
#include "temp_dir.h"
#include "worker_end.h"

namespace quil::desktop {
namespace {

using quil::testing::eventually;

const int kSquatter = testing::squat_if_asked();

using testing::Recorder;
using testing::Secrets;
using testing::Shell;

const std::string kKey(64, 'a');
const std::string kAllCaps =
    R"({"answer_result_v1":true,"device_grants_v1":true,"owner_binding_v1":true,"password_result_v1":true,)"
    R"("queue_v1":true,"request_shown_v1":true})";

std::string status_line(const std::string& extra = "") {
  return R"({"t":"status","online":true,"address":"123456789","host_key":")" + kKey + R"(","capabilities":)" +
         kAllCaps + extra + "}";
}

struct LinkTest : ::testing::Test {
  TestClock clock;
  ScopedClock scoped{clock};
  quil::testing::TempDir dir;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();
  std::mutex log_m;
  std::vector<std::string> logs;
  ServiceLink* link = nullptr;
  std::vector<std::thread> serving;
  WorkerEnd worker;

  ~LinkTest() override {
    worker.s.shutdown();
    for (auto& t : serving) t.join();
  }

  ServiceLink& make(LinkPurpose purpose = LinkPurpose::hosting) {
    LinkOptions o;
    o.app.emitter = events;
    o.app.incoming = shell;
    o.app.services = secrets;
    o.pipe = dir.path / "host.sock";
    o.host_dir = dir.path;
    o.log = [this](std::string_view t) {
      std::lock_guard l(log_m);
      logs.emplace_back(t);
    };
    link = &ServiceLink::create(std::move(o), purpose);
    return *link;
  }
  size_t logged(std::string_view text) {
    std::lock_guard l(log_m);
    return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    }));
  }
  // A new connection over a socket pair; the opening lines are left to read.
  void connect() { ASSERT_TRUE(serve_pair(*link, worker, serving)); }
  // The worker's owner binding of `account`, as it answers an "owner_binding" line.
  tl::expected<std::optional<records::OwnerBinding>, std::string> binding_of(const std::string& account) {
    auto call = std::async(std::launch::async, [&] { return link->owner_binding_call(account, {}); });
    json::Value sent = worker.next();
    EXPECT_EQ(sent.find("t")->as_string(), "owner_binding");
    worker.send(R"({"t":"owner_binding_result","command_id":")" + sent.find("command_id")->as_string() +
                R"(","connection_generation":)" + std::to_string(sent.find("connection_generation")->as_u64()) +
                R"(,"account_id":")" + account + R"(","binding":{"account_id":")" + account + R"(","host_key":")" +
                kKey + R"(","secret":")" + std::string(64, 'b') + R"(","name":"pc","platform":"windows"}})");
    return call.get();
  }
  // Connected, opening lines read, a status of every capability taken in.
  void ready(const std::string& extra = "") {
    connect();
    const uint64_t g = *link->current_generation();
    while (auto l = worker.line(300))
      if (l->find("set_blocked") != std::string::npos) break;
    worker.send(status_line(extra));
    ASSERT_TRUE(eventually([&] { return link->status_snapshot().has_value() && link->is_current(g); }));
  }
};

TEST_F(LinkTest, OpeningLinesFollowThePresentation) {
  host::Block b;
  b.id = "b-K";
  b.key = "K";
  b.viewer_pk = std::string(62, '0') + "ff";
  b.device = "Laptop";
  std::ofstream(dir.path / "blocked.json") << host::blocked_list_to_json({b});
  make();
  link->activation_requested = true;
  connect();
  EXPECT_EQ(worker.line(), R"({"request_shown_v1":true,"t":"hello"})");
  EXPECT_EQ(worker.line(), R"({"t":"activate"})");
  EXPECT_EQ(worker.line(), R"({"keys":[")" + b.viewer_pk + R"("],"t":"set_blocked"})");
  // The hold changes the presentation: a plain hello, nothing for a repeated value, the full one back.
  link->set_assistance_hold(true);
  EXPECT_EQ(worker.line(), R"({"t":"hello"})");
  link->set_assistance_hold(true);
  link->set_assistance_hold(false);
  EXPECT_EQ(worker.line(), R"({"request_shown_v1":true,"t":"hello"})");
  // A link made for remote help says a plain hello and nothing else.
  LinkTest& self = *this;
  self.make(LinkPurpose::assistance).activation_requested = true;
  connect();
  EXPECT_EQ(worker.line(), R"({"t":"hello"})");
  EXPECT_EQ(worker.line(300), std::nullopt);
}

TEST_F(LinkTest, RepliesCountOnlyOnTheirConnectionAndId) {
  make();
  ready();
  auto call = std::async(std::launch::async, [&] { return link->device_grants_call("acct_1", std::nullopt); });
  json::Value sent = worker.next();
  const std::string id = sent.find("command_id")->as_string();
  const uint64_t g = sent.find("connection_generation")->as_u64();
  EXPECT_EQ(sent.find("expected_account")->as_string(), "acct_1");
  auto reply = [&](const std::string& cid, uint64_t gen, const std::string& op) {
    return R"({"t":"device_grants_result","command_id":")" + cid + R"(","connection_generation":)" +
           std::to_string(gen) + R"(,"account_id":"acct_1","operation":")" + op +
           R"(","snapshot":{"available":false,"clients":[]}})";
  };
  worker.send(reply(id, g + 1, "get"));   // another connection's
  worker.send(reply("nobody", g, "get"));  // an unknown id
  worker.send(reply(id, g, "set"));        // another operation
  worker.send(R"({"t":"notice","what":"after"})");
  ASSERT_TRUE(eventually([&] { return !events->of("engine-notice").empty(); }));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  worker.send(reply(id, g, "get"));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::compact_text(*r), R"({"available":false,"clients":[]})");

  // A reply after its caller gave up is dropped.
  auto late = std::async(std::launch::async, [&] { return link->device_grants_call("acct_1", std::nullopt); });
  sent = worker.next();
  clock.advance_ms(kReplyWaitMs);
  EXPECT_EQ(late.get().error(), "device-grants-timeout");
  worker.send(reply(sent.find("command_id")->as_string(), g, "get"));
  worker.send(R"({"t":"notice","what":"still here"})");
  EXPECT_TRUE(eventually([&] { return events->of("engine-notice").size() == 2; }));
  EXPECT_TRUE(link->is_current(g));
}

TEST_F(LinkTest, WaitingCallsHaveLimits) {
  make();
  ready();
  std::vector<std::future<tl::expected<records::RequestShownReply, std::string>>> shown;
  for (int i = 0; i < 8; ++i)
    shown.push_back(std::async(std::launch::async, [&, i] { return link->request_shown_call("r" + std::to_string(i), "g", 5); }));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(worker.line());
  EXPECT_EQ(link->request_shown_call("r9", "g", 5).error(), "host-shown-busy");
  std::vector<std::future<tl::expected<json::Value, std::string>>> grants;
  for (int i = 0; i < 32; ++i)
    grants.push_back(std::async(std::launch::async, [&] { return link->device_grants_call("acct", std::nullopt); }));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(worker.line());
  EXPECT_EQ(link->device_grants_call("acct", std::nullopt).error(), "device-grants-unavailable");
  // The shown report waits 10 s, the grants 15 s.
  clock.advance_ms(kShownWaitMs);
  for (auto& f : shown) EXPECT_EQ(f.get().error(), "host-shown-timeout");
  clock.advance_ms(kReplyWaitMs - kShownWaitMs);
  for (auto& f : grants) EXPECT_EQ(f.get().error(), "device-grants-timeout");
  EXPECT_EQ(link->device_grants_call("bad account", std::nullopt).error(), "invalid-device-grant");
}

TEST_F(LinkTest, LostConnectionFailsWaitsAndReleasesTheRequest) {
  make();
  EXPECT_EQ(link->send_line(link_cmd_end_session()).error(), kNotConnected);
  ready();
  worker.send(R"({"t":"incoming","req":"win-g-1","key":"K","received_at":5})");
  ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
  auto call = std::async(std::launch::async, [&] { return link->answer_call({"win-g-1", true, {"view"}, {}, {}}); });
  ASSERT_TRUE(worker.line());
  worker.s.shutdown();
  EXPECT_EQ(call.get().error(), kDisconnected);
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 2 && events->of("engine-host").size() >= 2; }));
  EXPECT_FALSE(link->current_generation());
  EXPECT_EQ(events->of("engine-incoming").back(), R"({"reason":"cancelled","req":"win-g-1","type":"gone"})");
  EXPECT_EQ(shell->released, std::vector<std::string>{"win-g-1"});
  EXPECT_FALSE(link->status_snapshot()->find("online")->as_bool());
  EXPECT_EQ(link->send_line(link_cmd_end_session()).error(), kNotConnected);
}

TEST_F(LinkTest, BadLinesAreDroppedButBrokenTextEndsTheConnection) {
  make();
  ready();
  const uint64_t g = *link->current_generation();
  for (std::string_view l : {"not json", "{}", R"({"t":"who knows"})", R"({"t":"password_result","x":1})",
                             R"({"t":"notice"})", ""})
    worker.send(l);
  worker.send(R"({"t":"notice","what":"x"})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-notice").size() == 1; }));
  EXPECT_EQ(events->of("engine-notice")[0], R"({"what":"x"})");
  EXPECT_TRUE(link->is_current(g));
  // An unreadable line is noted by its length, never its text.
  EXPECT_EQ(logged("ignoring an unreadable line from the host service (8 bytes)"), 1u);
  EXPECT_EQ(logged("not json"), 0u);
  // A line of 100,000 bytes arrives whole.
  worker.send(R"({"t":"notice","what":")" + std::string(100'000, 'w') + R"("})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-notice").size() == 2; }));
  worker.send("{\"t\":\"notice\",\"what\":\"\xff\"}");
  EXPECT_TRUE(eventually([&] { return !link->current_generation(); }));
  EXPECT_EQ(events->of("engine-notice").size(), 2u);
  // A line that never ends is cut off at the worker's own limit, not kept growing.
  ready();
  std::string endless(kLinkLineLimit + 1, 'x');
  worker.send(endless);
  EXPECT_TRUE(eventually([&] { return !link->current_generation(); }));
  EXPECT_EQ(logged("longer than 1 MiB"), 1u);
}

TEST_F(LinkTest, PasswordExchangeAndTheOncePerLifePush) {
  make();
  secrets->stored = SecretBytes(std::string_view("stored password 1").data(), 17);
  ready();
  // A worker without a permanent password gets the stored one, once in the life of the link.
  EXPECT_EQ(worker.line(), R"({"password":"stored password 1","t":"set_unattended"})");
  worker.send(status_line());
  worker.send(R"({"t":"notice","what":"x"})");
  ASSERT_TRUE(eventually([&] { return !events->of("engine-notice").empty(); }));
  EXPECT_EQ(worker.line(300), std::nullopt);
  EXPECT_EQ(logged("password"), 1u);
  EXPECT_EQ(logged("stored password"), 0u);

  EXPECT_EQ(link->password_call(SecretBytes(std::string_view("short").data(), 5)).error(), "password-invalid");
  const SecretBytes fresh(std::string_view("a new password").data(), 14);
  auto call = std::async(std::launch::async, [&] { return link->password_call(fresh); });
  json::Value sent = worker.next();
  EXPECT_EQ(sent.find("password")->as_string(), "a new password");
  worker.send(R"({"t":"password_result","command_id":")" + sent.find("command_id")->as_string() +
              R"(","connection_generation":)" + std::to_string(sent.find("connection_generation")->as_u64()) +
              R"(,"enabled":true})");
  ASSERT_TRUE(call.get());
  EXPECT_EQ(secrets->stored->view(), "a new password");
  EXPECT_EQ(link->host_status().find("incoming_mode")->as_string(), "unattended");

  // Clearing while the credential store keeps the entry: the command fails with the store's text,
  // since the kept entry would be pushed to the worker again at the next start.
  secrets->removal_refused = "the keyring is locked";
  auto clear = std::async(std::launch::async, [&] { return link->password_call(std::nullopt); });
  sent = worker.next();
  EXPECT_EQ(sent.find("t")->as_string(), "clear_unattended");
  worker.send(R"({"t":"password_result","command_id":")" + sent.find("command_id")->as_string() +
              R"(","connection_generation":)" + std::to_string(sent.find("connection_generation")->as_u64()) +
              R"(,"enabled":false})");
  auto cleared = clear.get();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "the keyring is locked");
  EXPECT_EQ(secrets->stored->view(), "a new password");
}

TEST_F(LinkTest, OwnerBindingReportLetsTheOwnerBeAdopted) {
  make();
  ready();
  EXPECT_EQ(link->adopt_grant_owner("acct").error(), "device-grants-unavailable");
  const std::string policy =
      R"({"t":"access_policy","account_id":"acct","host_key":")" + kKey + R"(","revision":3})";
  worker.send(policy);
  auto binding = binding_of("acct");
  ASSERT_TRUE(binding) << binding.error();
  ASSERT_TRUE(*binding);
  EXPECT_EQ(link->adopt_grant_owner("other").error(), "device-grant-owner-changed");
  ASSERT_TRUE(link->adopt_grant_owner("acct"));
  EXPECT_EQ(link->bound_account(), "acct");
  // Only now does the worker's access policy reach the front end.
  EXPECT_TRUE(events->of("engine-access-policy").empty());
  worker.send(policy);
  ASSERT_TRUE(eventually([&] { return events->of("engine-access-policy").size() == 1; }));
  EXPECT_EQ(events->of("engine-access-policy")[0], R"({"account_id":"acct","host_key":")" + kKey + R"(","revision":3})");
  // A new connection forgets the owner.
  ready();
  EXPECT_EQ(link->bound_account(), std::nullopt);
}

TEST_F(LinkTest, IncomingRequestsAndBlockedViewers) {
  make();
  host::Block b = host::blocked_entry_new("BAD", host::Key32{}, std::nullopt, "Laptop", "2026-01-01T00:00:00Z");
  link->block_add(b);
  ready();
  worker.send(R"({"t":"incoming","req":"win-g-1","key":"BAD"})");
  EXPECT_EQ(worker.line(), R"({"accept":false,"perms":[],"req":"win-g-1","t":"answer"})");
  EXPECT_TRUE(events->of("engine-incoming").empty());
  EXPECT_EQ(logged("a blocked viewer asked: declined"), 1u);

  worker.send(R"({"t":"incoming","req":"win-g-2","key":"OK","queue_size":2})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 1; }));
  EXPECT_NE(events->of("engine-incoming")[0].find(R"("type":"incoming")"), std::string::npos);
  EXPECT_EQ(shell->chimes, 1);
  ASSERT_EQ(shell->shown.size(), 1u);
  EXPECT_NE(shell->shown[0].find(R"("queued":1)"), std::string::npos);
  worker.send(R"({"t":"incoming","req":"win-g-2","key":"OK"})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 2; }));
  EXPECT_NE(events->of("engine-incoming")[1].find(R"("type":"update")"), std::string::npos);
  EXPECT_EQ(shell->chimes, 1);
  worker.send(R"({"t":"incoming_gone","req":"win-g-2","reason":"expired"})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 3; }));
  EXPECT_EQ(events->of("engine-incoming")[2], R"({"reason":"expired","req":"win-g-2","type":"gone"})");
  EXPECT_FALSE(link->announced_request());
  // The list lives in blocked.json too.
  std::ifstream in(dir.path / "blocked.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(host::blocked_from_text(text).size(), 1u);
  // Unblocking an id that is not listed sends nothing; the listed one goes and the worker hears it.
  link->unblock("b-NOBODY");
  EXPECT_EQ(worker.line(300), std::nullopt);
  link->unblock("b-BAD");
  EXPECT_EQ(worker.line(), R"({"keys":[],"t":"set_blocked"})");
  EXPECT_TRUE(link->blocked_copy().empty());
}

// A request shown in the main window (the person was in it) goes over to the request window, times and
// all, when the main page loses its process; one already there, or none, stays as it is.
TEST_F(LinkTest, ARequestInTheMainWindowGoesToTheRequestWindowWhenThePageIsLost) {
  make();
  ready();
  EXPECT_FALSE(link->leave_main_window());
  shell->focused = true;
  worker.send(R"({"t":"incoming","req":"win-m-1","key":"OK","received_at":1000,"deadline_at":61000})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 1; }));
  EXPECT_NE(events->of("engine-incoming")[0].find(R"("window":false)"), std::string::npos);
  EXPECT_TRUE(shell->shown.empty());
  EXPECT_TRUE(link->leave_main_window());
  ASSERT_EQ(shell->shown.size(), 1u);
  EXPECT_NE(shell->shown[0].find(R"("req":"win-m-1")"), std::string::npos) << shell->shown[0];
  EXPECT_NE(shell->shown[0].find(R"("deadline_at":61000)"), std::string::npos) << shell->shown[0];
  EXPECT_NE(shell->shown[0].find(R"("received_at":1000)"), std::string::npos) << shell->shown[0];
  // Its updates follow it there; a second loss moves nothing.
  worker.send(R"({"t":"incoming","req":"win-m-1","key":"OK","received_at":1000,"deadline_at":61000})");
  ASSERT_TRUE(eventually([&] { return shell->shown.size() == 2; }));
  EXPECT_FALSE(link->leave_main_window());
  EXPECT_EQ(shell->shown.size(), 2u);
}

// A request put in the main window while its page was still starting was heard by nobody there: once
// the page listens it hears the request again, with its times; one in the request window, or none, is
// not announced to the main page.
TEST_F(LinkTest, TheMainPageHearsTheRequestThatCameBeforeItListened) {
  make();
  ready();
  EXPECT_FALSE(link->main_listens());
  shell->focused = true;
  worker.send(R"({"t":"incoming","req":"win-s-1","key":"OK","received_at":1000,"deadline_at":61000})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 1; }));
  EXPECT_TRUE(link->main_listens());
  ASSERT_EQ(events->of("engine-incoming").size(), 2u);
  const std::string again = events->of("engine-incoming")[1];
  EXPECT_NE(again.find(R"("type":"incoming")"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("window":false)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("req":"win-s-1")"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("deadline_at":61000)"), std::string::npos) << again;
  EXPECT_TRUE(shell->shown.empty());
  ASSERT_TRUE(link->leave_main_window());
  EXPECT_FALSE(link->main_listens());
  EXPECT_EQ(events->of("engine-incoming").size(), 2u);
}

std::string reply_to(const json::Value& sent, const std::string& rest) {
  return R"({"command_id":")" + sent.find("command_id")->as_string() + R"(","connection_generation":)" +
         std::to_string(sent.find("connection_generation")->as_u64()) + "," + rest + "}";
}

TEST_F(LinkTest, ShownReportAndAnswerThroughTheWorker) {
  make();
  ready();
  const std::string pk(43, 'A');  // 32 zero bytes in base64
  worker.send(R"({"t":"incoming","req":"win-g-1","key":"K1","viewer_device":"Laptop","viewer_pk":")" + pk +
              R"(=","awaiting_show":true,"native_received_us":77,"worker_generation":"g"})");
  ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
  EXPECT_EQ(link->report_shown("win-g-1", "3").error(), "request-gone");  // not on screen at that revision
  shell->presented = "win-g-1@3";
  auto first = std::async(std::launch::async, [&] { return link->report_shown("win-g-1", "3"); });
  json::Value sent = worker.next();
  EXPECT_EQ(sent.find("t")->as_string(), "request_shown");
  EXPECT_EQ(sent.find("received_us")->as_u64(), 77u);
  // A second report of the same request while the first waits is settled by the first.
  EXPECT_TRUE(link->report_shown("win-g-1", "3"));
  worker.send(R"({"t":"request_shown_result",)" +
              reply_to(sent, R"("worker_generation":"g","req":"win-g-1","received_us":77,"deadline_at":5)").substr(1));
  EXPECT_TRUE(first.get());

  EXPECT_EQ(link->answer_request("win-g-9", true, {"view"}, std::nullopt, std::nullopt).error(), "request-gone");
  auto accepted = std::async(std::launch::async, [&] {
    return link->answer_request("win-g-1", true, {"view", "input"}, false, std::nullopt);
  });
  sent = worker.next();
  EXPECT_EQ(sent.find("command_id")->as_string().size(), 36u);
  EXPECT_FALSE(sent.find("remember")->as_bool());
  worker.send(R"({"t":"answer_result",)" + reply_to(sent, R"("req":"win-g-1","code":0,"session_epoch":"5")").substr(1));
  ASSERT_TRUE(accepted.get());
  EXPECT_EQ(events->of("engine-incoming").back(), R"({"reason":"answered","req":"win-g-1","type":"gone"})");

  // A refusal with a block stores the viewer once the worker confirmed it.
  worker.send(R"({"t":"incoming","req":"win-g-2","key":"K2","viewer_device":"Phone","viewer_pk":")" + pk + R"(="})");
  ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
  auto refused = std::async(std::launch::async, [&] {
    return link->answer_request("win-g-2", false, {}, std::nullopt, AnswerBlock{false, std::nullopt});
  });
  sent = worker.next();
  EXPECT_EQ(sent.find("remember"), nullptr);
  worker.send(R"({"t":"answer_result",)" + reply_to(sent, R"("req":"win-g-2","code":1,"session_epoch":0)").substr(1));
  ASSERT_TRUE(refused.get());
  ASSERT_EQ(link->blocked_copy().size(), 1u);
  EXPECT_EQ(link->blocked_copy()[0].key, "K2");
  EXPECT_EQ(worker.line(), R"({"keys":[")" + std::string(64, '0') + R"("],"t":"set_blocked"})");
  EXPECT_EQ(worker.line(), R"({"id":"p-K2","t":"revoke_returning"})");
  EXPECT_EQ(events->of("engine-blocked").size(), 1u);
  // The next request of that viewer is refused without a word to the front end.
  const size_t seen = events->of("engine-incoming").size();
  worker.send(R"({"t":"incoming","req":"win-g-3","key":"K2"})");
  EXPECT_EQ(worker.line(), R"({"accept":false,"perms":[],"req":"win-g-3","t":"answer"})");
  EXPECT_EQ(events->of("engine-incoming").size(), seen);
}

TEST_F(LinkTest, TheAddressBookReplacesTheBlockedList) {
  make();
  ready();
  EXPECT_EQ(link->set_blocks("bad account", {}).error(), "invalid-device-grant");
  EXPECT_EQ(link->set_blocks(std::string(129, 'a'), {}).error(), "invalid-device-grant");
  auto block = [](std::string key, std::string pk) {
    host::Block b;
    b.id = "b-" + key;
    b.key = std::move(key);
    b.viewer_pk = std::move(pk);
    b.device = "d";
    return b;
  };
  const std::string pk1(64, '1'), pk2(64, '2');
  // A later entry of the same key wins; a viewer key of 63 digits is dropped.
  ASSERT_TRUE(link->set_blocks("acct_1", {block("K1", pk1), block("BAD", std::string(63, '3')), block("K2", pk2),
                                          block("K1", pk1)}));
  EXPECT_EQ(worker.line(), R"({"keys":[")" + pk2 + R"(",")" + pk1 + R"("],"t":"set_blocked"})");
  EXPECT_EQ(worker.line(), R"({"id":"p-K2","t":"revoke_returning"})");
  EXPECT_EQ(worker.line(), R"({"id":"p-K1","t":"revoke_returning"})");
  EXPECT_EQ(events->of("engine-blocked").size(), 1u);
  // The same list again changes nothing; without a bound owner no account blocks go out.
  ASSERT_TRUE(link->set_blocks("acct_1", {block("K2", pk2), block("K1", pk1)}));
  EXPECT_EQ(worker.line(300), std::nullopt);
  EXPECT_EQ(events->of("engine-blocked").size(), 1u);
  // Once the worker's owner is adopted, it gets that account's blocks.
  ASSERT_TRUE(binding_of("acct_1"));
  ASSERT_TRUE(link->adopt_grant_owner("acct_1"));
  auto sent = worker.next();
  EXPECT_EQ(sent.find("t")->as_string(), "set_account_blocks");
  EXPECT_EQ(sent.find("expected_account")->as_string(), "acct_1");
  EXPECT_EQ(sent.find("entries")->as_array().size(), 2u);
  // The list persists in blocked.json.
  std::ifstream in(dir.path / "blocked.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(host::blocked_from_text(text).size(), 2u);
}

// ---- Host tickets and the account check

// A host ticket of the stand-in's test key for `viewer` dialling the status's address, as base64.
std::string ticket_text(const host::Key32& viewer, const std::string& name) {
  account_server::HostTicketOrder o;
  o.host_id = 123456789;
  o.viewer_pk = viewer;
  o.name = name;
  o.account_age_days = 40;
  const auto now = static_cast<uint32_t>(wall_us() / 1'000'000);
  o.not_before = now - 5;
  o.not_after = now + 600;
  return base64_encode(account_server::host_ticket_issue(o, account_server::test_ticket_signer()));
}

struct TicketTest : LinkTest {
  const host::TicketKey key = account_server::test_ticket_signer().ticket_key();
  const std::string keys_line = [this] {
    std::string l = link_cmd_set_ticket_keys(std::span(&key, 1));
    l.pop_back();  // the line feed
    return l;
  }();
  host::Key32 viewer = [] {
    host::Key32 k;
    k.fill(7);
    return k;
  }();
  // The viewer's key and ticket as the worker writes them in "incoming" and a status's "session".
  std::string viewer_fields(const std::string& name) {
    return R"("viewer_pk":")" + base64_encode(std::span<const uint8_t>(viewer)) + R"(","ticket":")" +
           ticket_text(viewer, name) + R"(")";
  }
  std::string incoming(const std::string& req, const std::string& name) {
    return R"({"t":"incoming","req":")" + req + R"(","key":"K-)" + req + R"(",)" + viewer_fields(name) + "}";
  }
};

TEST_F(TicketTest, KeysGoToTheWorkerOncePerConnectionThatTakesThem) {
  make();
  ready();
  // Signed out: the fetch fails and nothing is sent.
  link->account_check();
  ASSERT_TRUE(eventually([&] { return secrets->key_fetches == 1; }));
  EXPECT_EQ(worker.line(300), std::nullopt);
  secrets->network_keys = std::vector{key};
  link->account_check();
  EXPECT_EQ(worker.line(), keys_line);
  // A further status of the same connection sends nothing; a new connection gets the keys again.
  worker.send(status_line());
  EXPECT_EQ(worker.line(300), std::nullopt);
  ready();
  EXPECT_EQ(worker.line(), keys_line);
  // A worker without device grants takes no keys.
  connect();
  while (auto l = worker.line(300))
    if (l->find("set_blocked") != std::string::npos) break;
  worker.send(R"({"t":"status","online":true,"address":"123456789","capabilities":{"answer_result_v1":true}})");
  EXPECT_EQ(worker.line(300), std::nullopt);
  link->account_check();
  ASSERT_TRUE(eventually([&] { return secrets->key_fetches == 3; }));
  EXPECT_EQ(worker.line(300), std::nullopt);
}

TEST_F(TicketTest, ATicketOfAnUnknownKeyIsNamedOnceTheKeysCome) {
  make();
  ready();
  secrets->network_keys = std::vector{key};
  worker.send(incoming("r1", "Ann"));
  // Shown at once without a name; the keys are fetched, sent on, and the request is named.
  EXPECT_EQ(worker.line(), keys_line);
  ASSERT_TRUE(eventually([&] { return events->of("engine-incoming").size() == 2; }));
  const auto seen = events->of("engine-incoming");
  EXPECT_NE(seen[0].find(R"("viewer_name":null)"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(R"("type":"update")"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find(R"("account_age_days":40)"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find(R"("viewer_name":"Ann")"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1].find(R"("window")"), std::string::npos) << seen[1];
  EXPECT_EQ(shell->chimes, 1);
  EXPECT_EQ(shell->shown.size(), 2u);  // the request window gets the named request too
  // With the keys held, a session of that viewer is named at once and nothing is fetched again.
  worker.send(status_line("," + std::string(R"("session":{)") + viewer_fields("Ann") + "}"));
  auto session_name = [&] {
    const json::Value status = link->host_status();
    const json::Value* session = status.find("session");
    const json::Value* name = session ? session->find("viewer_name") : nullptr;
    return name && name->is_string() ? name->as_string() : std::string();
  };
  ASSERT_TRUE(eventually([&] { return session_name() == "Ann"; }));
  EXPECT_EQ(secrets->key_fetches, 1);
}

TEST_F(TicketTest, ABlockedAccountIsRefusedOrItsSessionEndedOnceItsTicketVerifies) {
  make();
  // Blocked as "ANN": the ticket's "ann" matches whatever the case of its ASCII letters.
  link->block_add(host::blocked_entry_new("OTHER", host::Key32{}, std::string("ANN"), "pc", "2026-01-01T00:00:00Z"));
  ready();
  secrets->network_keys = std::vector{key};
  worker.send(incoming("r1", "ann"));
  EXPECT_EQ(worker.line(), keys_line);
  EXPECT_EQ(worker.line(), R"({"accept":false,"perms":[],"req":"r1","t":"answer"})");
  EXPECT_EQ(logged("a blocked account asked: declined"), 1u);
  EXPECT_EQ(events->of("engine-incoming").size(), 1u);  // shown before the check; no update after it
  // Now verified at once: a request is refused unseen, a session with the password ends.
  worker.send(incoming("r2", "ann"));
  EXPECT_EQ(worker.line(), R"({"accept":false,"perms":[],"req":"r2","t":"answer"})");
  EXPECT_EQ(events->of("engine-incoming").size(), 1u);
  worker.send(status_line("," + std::string(R"("session":{)") + viewer_fields("ann") + "}"));
  EXPECT_EQ(worker.line(), R"({"t":"end_session"})");
  EXPECT_EQ(logged("a blocked account came in with the password: the session ends"), 1u);
  // The same session in the next status is not checked again.
  worker.send(status_line("," + std::string(R"("session":{)") + viewer_fields("ann") + "}"));
  EXPECT_EQ(worker.line(300), std::nullopt);
}

TEST_F(TicketTest, SecurityNotesAndTheSessionsEndReachTheWindow) {
  make();
  link->block_add(host::blocked_entry_new("OTHER", host::Key32{}, std::string("mallory"), "pc", "2026-01-01T00:00:00Z"));
  ready();
  secrets->network_keys = std::vector{key};
  link->account_check();
  EXPECT_EQ(worker.line(), keys_line);
  // Refusals as the worker reports them; a line that breaks its rules is no entry.
  worker.send(R"({"t":"security","kind":"password_refused","address":"42","subject":null})");
  worker.send(R"({"t":"security","kind":"password_guessed","address":"42"})");
  worker.send(R"({"t":"security","kind":"blocked_retry"})");
  // A password session without an account keeps the worker's name for the viewer; with a checked
  // account, the account's name.
  worker.send(R"({"t":"security","kind":"password_session","subject":"Laptop","address":"7"})");
  worker.send(status_line("," + std::string(R"("session":{)") + viewer_fields("Ann") + "}"));
  worker.send(R"({"t":"security","kind":"password_session","subject":"Laptop","address":"7"})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-security").size() == 4; }));
  EXPECT_EQ(events->of("engine-security"),
            (std::vector<std::string>{R"({"address":"42","kind":"password_refused","subject":null})",
                                      R"({"address":null,"kind":"blocked_retry","subject":null})",
                                      R"({"address":"7","kind":"password_session","subject":"Laptop"})",
                                      R"({"address":"7","kind":"password_session","subject":"Ann"})"}));
  // The end as the engine knew it, for the host's own session; no reason where it did not say.
  worker.send(status_line());
  worker.send(R"({"t":"session_ended","reason":"lost"})");
  worker.send(R"({"t":"session_ended","reason":{}})");
  worker.send(R"({"t":"session_ended"})");
  ASSERT_TRUE(eventually([&] { return events->of("engine-session-ended").size() == 2; }));
  EXPECT_EQ(events->of("engine-session-ended"),
            (std::vector<std::string>{R"({"id":"@host","reason":"lost"})", R"({"id":"@host"})"}));
  // A blocked account that came in with the password: its session is ended, and no entry kept.
  worker.send(status_line("," + std::string(R"("session":{)") + viewer_fields("mallory") + "}"));
  EXPECT_EQ(worker.line(), R"({"t":"end_session"})");
  worker.send(R"({"t":"security","kind":"password_session","subject":"pc","address":"8"})");
  worker.send(R"({"t":"notice","what":"after"})");
  ASSERT_TRUE(eventually([&] { return !events->of("engine-notice").empty(); }));
  EXPECT_EQ(events->of("engine-security").size(), 4u);
}

TEST_F(TicketTest, AReportedRefusalSendsTheComplaintAndMarksTheEntryOnceTaken) {
  make();
  secrets->network_keys = std::vector{key};
  link->take_ticket_keys({key});
  ready();
  EXPECT_EQ(worker.line(), keys_line);
  const size_t ticket_bytes = base64_decode(ticket_text(viewer, "Ann"))->size();
  // Refuses `req` (the announced request) with a block and a report; the worker confirms.
  auto refuse = [&](const std::string& req, const std::string& name, std::optional<std::string> claimed) {
    worker.send(incoming(req, name));
    ASSERT_TRUE(eventually([&] { return link->announced_request().has_value(); }));
    auto refused = std::async(std::launch::async, [&] {
      return link->answer_request(req, false, {}, std::nullopt, AnswerBlock{true, claimed});
    });
    json::Value sent = worker.next();
    worker.send(R"({"t":"answer_result",)" + reply_to(sent, R"("req":")" + req + R"(","code":1,"session_epoch":0)").substr(1));
    ASSERT_TRUE(refused.get());
    while (auto l = worker.line(300))
      if (l->find("revoke_returning") != std::string::npos) break;
  };
  auto entry = [&](const std::string& req) {
    for (const auto& b : link->blocked_copy())
      if (b.key == "K-" + req) return b;
    return host::Block{};
  };
  // Taken: the entry, with the ticket's account, is marked and saved; the front end hears twice.
  refuse("r1", "Ann", "bank");
  EXPECT_EQ(secrets->complaints.back(), "bank " + std::to_string(ticket_bytes));
  EXPECT_TRUE(entry("r1").reported);
  EXPECT_EQ(entry("r1").account, "Ann");
  EXPECT_EQ(events->of("engine-blocked").size(), 2u);
  std::ifstream in(dir.path / "blocked.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(host::blocked_from_text(text)[0].reported);
  // Refused by the service: logged, the entry stays unreported.
  secrets->complaint_error = "unauthorized";
  refuse("r2", "Bob", std::nullopt);
  EXPECT_EQ(secrets->complaints.back(), "- " + std::to_string(ticket_bytes));
  EXPECT_FALSE(entry("r2").reported);
  EXPECT_EQ(logged("the complaint did not reach the service: unauthorized"), 1u);
  EXPECT_EQ(events->of("engine-blocked").size(), 3u);
  // Taken after the viewer was unblocked: nothing comes back.
  secrets->complaint_error.reset();
  secrets->hold_complaints = true;
  refuse("r3", "Cy", std::nullopt);
  link->unblock(entry("r3").id);
  ASSERT_EQ(secrets->held.size(), 1u);
  secrets->held[0]({});
  EXPECT_EQ(link->blocked_copy().size(), 2u);
  EXPECT_EQ(events->of("engine-blocked").size(), 4u);
}

// ---- The host commands through the process's link

std::string viewers_text(const std::vector<BlockedViewer>& list) {
  std::string out;
  for (const BlockedViewer& v : list) out += v.id + ";";
  return out;
}

TEST_F(LinkTest, BlockedListAndGrantCommandsTakeTheLinkOnceItExists) {
  make();
  App app;
  app.data_dir = dir.path / "app";
  app.emitter = events;
  Engine engine{app};
  const std::optional<std::string> owner = "acct_1-3";
  int book_checks = 0;
  BookOwnerCheck check = [&](std::string_view) -> tl::expected<std::string, std::string> {
    ++book_checks;
    return std::string("acct_1");
  };
  std::vector<std::string> guarded;
  std::atomic<int> passes = -1;  // session checks left to pass (-1: all)
  OwnerGuard guard = [&](std::string_view account, const std::function<void()>& body) -> tl::expected<void, std::string> {
    guarded.emplace_back(account);
    if (passes == 0) return tl::unexpected(std::string("unauthorized"));
    if (passes > 0) --passes;
    body();
    return {};
  };
  auto block = [](std::string key, std::string pk) {
    return host::Block{"b-" + key, key, std::move(pk), std::nullopt, "device " + key, "2026-12-01T10:00:00Z", false};
  };
  const std::string pk1(64, '1'), pk2(64, '2');

  // Before the slot is filled the commands act in this process (no host runs here).
  if (!service_link_get()) {
    EXPECT_EQ(host_blocked_view(engine).error(), "the host is not started");
  }
  service_link_test_install(link);
  ASSERT_EQ(host_route(engine).kind, HostRouteKind::service_link);

  // Attached but not connected: the link's list changes and is saved; grants are not available.
  ASSERT_TRUE(host_set_blocks(engine, owner, {block("K1", pk1), block("K2", pk2)}, check));
  EXPECT_EQ(book_checks, 2);  // before and after the list is applied
  EXPECT_EQ(viewers_text(*host_blocked_view(engine)), "b-K2;b-K1;");
  EXPECT_TRUE(std::filesystem::exists(dir.path / "blocked.json"));
  EXPECT_EQ(json::compact_text(*host_device_grants(engine, guard)), R"({"available":false,"clients":[]})");
  EXPECT_EQ(host_set_device_grant(engine, "g-" + kKey, 0, true, {"view"}, guard).error(), "device-grants-unavailable");
  EXPECT_TRUE(guarded.empty());

  ready();
  ASSERT_TRUE(binding_of("acct_1"));
  ASSERT_TRUE(link->adopt_grant_owner("acct_1"));
  EXPECT_EQ(worker.next().find("t")->as_string(), "set_account_blocks");

  // Each command: what it sends the worker (and the reply it gets), and its answer.
  const std::string listing = R"({"available":false,"clients":[]})";
  struct Case {
    std::string what;
    std::function<std::string()> run;  // the answer as text, or "error: ..."
    std::vector<std::string> sent;     // every line in order: the line itself, or its "t"
    std::string reply;                 // the worker's reply to the last line, if any
    std::string answer;
  };
  auto text = [](auto r) -> std::string {
    using T = typename decltype(r)::value_type;
    if (!r) return "error: " + r.error();
    if constexpr (std::is_void_v<T>) return "null";
    else if constexpr (std::is_same_v<T, json::Value>) return json::compact_text(*r);
    else if constexpr (std::is_same_v<T, std::vector<BlockedViewer>>) return viewers_text(*r);
    else return std::to_string(r->size());
  };
  const std::vector<Case> cases = {
      {"unblock a listed viewer", [&] { return text(host_unblock(engine, "b-K1")); },
       {R"({"keys":[")" + pk2 + R"("],"t":"set_blocked"})", "set_account_blocks"}, "", "null"},
      {"unblock an unknown id", [&] { return text(host_unblock(engine, "b-none")); }, {}, "", "null"},
      {"the shown list", [&] { return text(host_blocked_view(engine)); }, {}, "", "b-K2;"},
      {"a newly blocked viewer", [&] { return text(host_set_blocks(engine, owner, {block("K2", pk2), block("K1", pk1)}, check)); },
       {R"({"keys":[")" + pk2 + R"(",")" + pk1 + R"("],"t":"set_blocked"})", "set_account_blocks",
        R"({"id":"p-K1","t":"revoke_returning"})"},
       "", "null"},
      {"the export", [&] { return text(host_blocks_export(engine, owner, check)); }, {}, "", "2"},
      {"the listing", [&] { return text(host_device_grants(engine, guard)); }, {"device_grants"},
       R"("t":"device_grants_result","account_id":"acct_1","operation":"get","snapshot":)" + listing, listing},
      {"a grant switched on", [&] { return text(host_set_device_grant(engine, "g-" + kKey, 3, true, {"view", "input", "input"}, guard)); },
       {"set_device_grant"},
       R"("t":"device_grants_result","account_id":"acct_1","operation":"set","snapshot":)" + listing, listing},
      {"the worker refuses", [&] { return text(host_set_device_grant(engine, "g-" + kKey, 9, true, {}, guard)); },
       {"set_device_grant"},
       R"("t":"device_grants_result","account_id":"acct_1","operation":"set","error":"device-grant-stale")",
       "error: device-grant-stale"},
      {"an upper-case key", [&] { return text(host_set_device_grant(engine, "g-" + std::string(64, 'A'), 0, true, {}, guard)); },
       {}, "", "error: invalid-device-grant"},
      {"an unknown permission", [&] { return text(host_set_device_grant(engine, "g-" + kKey, 0, true, {"view", "admin"}, guard)); },
       {}, "", "error: invalid-device-grant"},
      {"five permissions", [&] {
         return text(host_set_device_grant(engine, "g-" + kKey, 0, true, {"view", "view", "view", "view", "view"}, guard));
       },
       {}, "", "error: invalid-device-grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::async(std::launch::async, c.run);
    json::Value last;
    for (const std::string& t : c.sent) {
      last = worker.next();
      ASSERT_TRUE(last.find("t")) << "nothing sent";
      EXPECT_EQ(t.starts_with('{') ? json::compact_text(last) : last.find("t")->as_string(), t);
    }
    if (!c.reply.empty()) worker.send(reply_to(last, c.reply));
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_EQ(worker.line(100), std::nullopt);
  }
  // The grant line carries the arguments as received, for the adopted owner.
  auto set = std::async(std::launch::async, [&] { return host_set_device_grant(engine, "g-" + kKey, 3, false, {"files"}, guard); });
  json::Value sent = worker.next();
  EXPECT_EQ(sent.find("expected_account")->as_string(), "acct_1");
  EXPECT_EQ(sent.find("id")->as_string(), "g-" + kKey);
  EXPECT_EQ(sent.find("revision")->as_u64(), 3u);
  EXPECT_FALSE(sent.find("enabled")->as_bool());
  EXPECT_EQ(json::compact_text(*sent.find("perms")), R"(["files"])");
  // Signed out while the worker answered: the listing is not handed out.
  passes = 0;
  worker.send(reply_to(sent, R"("t":"device_grants_result","account_id":"acct_1","operation":"set","snapshot":)" + listing));
  EXPECT_EQ(set.get().error(), "unauthorized");
  // Signed out before: nothing goes to the worker.
  EXPECT_EQ(host_device_grants(engine, guard).error(), "unauthorized");
  EXPECT_EQ(worker.line(100), std::nullopt);
}

TEST_F(LinkTest, HostModeCommandsTakeTheLinkOnceItExists) {
  make();
  App app;
  app.data_dir = dir.path / "app";
  app.emitter = events;
  app.services = secrets;
  Engine engine{app};
  service_link_test_install(link);

  // Signed out hosts all the same (no account is needed to be reached); not connected, the start
  // only sets the mark, and the line goes once the link is up.
  EXPECT_TRUE(host_start(engine));
  host_stop(engine);
  secrets->signed_in_now = true;
  // Not connected: a setter's line cannot be queued.
  EXPECT_EQ(host_set_switch(engine, HostSwitch::accept_requests, false).error(), "the host service is not connected");
  ready(R"(,"returning":[{"id":"p-1","name":"Ann","device":"Laptop","since":"2026-12-01"},{"name":"no id"},)"
        R"({"id":7},"p-3",{"id":"p-2","device":5}])");

  // "activate" once for two starts, again after a stop.
  ASSERT_TRUE(host_start(engine));
  EXPECT_EQ(worker.line(), R"({"t":"activate"})");
  ASSERT_TRUE(host_start(engine));
  EXPECT_EQ(worker.line(100), std::nullopt);
  host_stop(engine);
  EXPECT_EQ(worker.line(100), std::nullopt);
  ASSERT_TRUE(host_start(engine));
  EXPECT_EQ(worker.line(), R"({"t":"activate"})");

  struct Case {
    std::string what;
    std::function<tl::expected<void, std::string>()> run;
    std::string answer;  // "null" or the error
    std::string sent;    // the line, or none
  };
  const std::vector<Case> cases = {
      {"accept", [&] { return host_set_switch(engine, HostSwitch::accept_requests, false); }, "null",
       R"({"on":false,"t":"set_accept"})"},
      {"agents", [&] { return host_set_switch(engine, HostSwitch::allow_agents, true); }, "null",
       R"({"on":true,"t":"set_allow_agents"})"},
      {"rotating", [&] { return host_set_address_mode(engine, "rotating"); }, "null",
       R"({"mode":"rotating","t":"set_address_mode"})"},
      {"another case", [&] { return host_set_address_mode(engine, "Rotating"); }, "unknown mode", ""},
      {"revoke", [&] { return host_revoke_returning(engine, "p-9"); }, "null", R"({"id":"p-9","t":"revoke_returning"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    EXPECT_EQ(r ? std::string("null") : r.error(), c.answer);
    EXPECT_EQ(worker.line(c.sent.empty() ? 100 : 5000).value_or(""), c.sent);
  }
  // The worker's "returning" list: entries without a text id skipped, missing texts empty.
  auto returning = host_returning(engine);
  ASSERT_TRUE(returning);
  EXPECT_EQ(*returning, (std::vector<ReturningViewer>{{"p-1", "Ann", "Laptop", "2026-12-01"}, {"p-2", "", "", ""}}));
  EXPECT_TRUE(returning_viewers_of_status(std::nullopt).empty());
  EXPECT_TRUE(returning_viewers_of_status(*json::parse(R"({"returning":{"id":"p-1"}})")).empty());
  secrets->signed_in_now = false;
}

// ---- The connection task

struct ServedPipe {
  std::optional<local::LocalListener> listener;
  explicit ServedPipe(const std::filesystem::path& p) {
    if (auto l = local::LocalListener::listen(p)) listener = std::move(*l);
  }
  WorkerEnd accept() {
    auto c = listener->accept();
    return WorkerEnd{c ? std::move(*c) : local::LocalStream(), {}};
  }
};

TEST_F(LinkTest, BacksOffAndLogsOncePerOutage) {
  make();
  link->start();
  auto attempts_stay = [&](uint64_t n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return link->attempts() == n;
  };
  ASSERT_TRUE(eventually([&] { return link->attempts() == 1; }));
  uint64_t n = 1;
  for (uint64_t gap : {250, 500, 1000, 2000, 2000}) {
    clock.advance_ms(gap - 1);
    EXPECT_TRUE(attempts_stay(n)) << gap;
    clock.advance_ms(1);
    ++n;
    EXPECT_TRUE(eventually([&] { return link->attempts() == n; })) << gap;
  }
  EXPECT_EQ(logged("the host service does not answer yet: "), 1u);
  link->test_stop();
}

TEST_F(LinkTest, ReconnectsAfterBrokenText) {
  make();
  if (::geteuid() != 0) link->test_accept_uid(::geteuid());
  ServedPipe pipe(dir.path / "host.sock");
  ASSERT_TRUE(pipe.listener);
  link->start();
  WorkerEnd first = pipe.accept();
  EXPECT_EQ(first.line(), R"({"request_shown_v1":true,"t":"hello"})");
  EXPECT_EQ(link->current_generation(), 1u);
  first.send("\xc3\x28");
  ASSERT_TRUE(eventually([&] { return logged("the host service's channel closed: connecting again") == 1; }));
  const uint64_t before = link->attempts();
  clock.advance_ms(249);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(link->attempts(), before);
  clock.advance_ms(1);
  WorkerEnd second = pipe.accept();
  EXPECT_EQ(second.line(), R"({"request_shown_v1":true,"t":"hello"})");
  EXPECT_TRUE(eventually([&] { return link->current_generation() == 2u; }));
  EXPECT_EQ(logged("connected to the host service"), 2u);
  link->test_stop();
}

TEST_F(LinkTest, APipeServedByAnotherUserIsRefused) {
  if (::geteuid() != 0) QUIL_COMPONENT_MISSING("running a socket server as nobody needs root");
  quil::testing::StagedProgram squatter("/proc/self/exe", "link_squatter");
  ASSERT_TRUE(squatter.ok()) << squatter.error;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  const auto sock = dir.path / "host.sock";
  const pid_t pid = testing::start_squatter(squatter.path, sock);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sock.string() + ".ready"); }));
  make();
  link->start();
  EXPECT_TRUE(eventually([&] { return logged("the pipe under the host service's name is not the service's: not used") == 1; }));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(sock.string() + ".bytes");
  size_t bytes = 99;
  in >> bytes;
  EXPECT_EQ(bytes, 0u);  // nothing was written to it
  EXPECT_FALSE(link->current_generation());
  EXPECT_EQ(logged("connected to the host service"), 0u);
  link->test_stop();
}

// ---- The own-host binding through the link (a signed-in account client of this test, no server)

struct OwnBindingTest : LinkTest {
  App app;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<account::AccountClient> client;

  void SetUp() override {
    make();
    service_link_test_install(link);
    app.data_dir = dir.path / "app";
    app.emitter = events;
    engine = std::make_unique<Engine>(app);
    auto c = account::client_create("https://127.0.0.1:9", std::make_unique<account::MemorySecretStore>(), "1.0.59");
    ASSERT_TRUE(c) << c.error();
    client = *c;
    account::Tokens t;
    t.access_token = SecretBytes("at", 2);
    t.refresh_token = SecretBytes("rt", 2);
    t.expires_in = 3600;
    t.me.id = "acct_1";
    ASSERT_TRUE(account::client_finish_pending_sign_in(*client, account::events_current_generation(*client), t));
    std::array<uint8_t, 32> k;
    k.fill(9);
    *client->book_key.lock() = account::Key32(std::span<const uint8_t, 32>(k));
  }
  // Connected with a status that announces exactly `caps`.
  void ready_with(const std::string& caps) {
    connect();
    const uint64_t g = *link->current_generation();
    while (auto l = worker.line(300))
      if (l->find("set_blocked") != std::string::npos) break;
    worker.send(R"({"t":"status","online":true,"host_key":")" + kKey + R"(","capabilities":)" + caps + "}");
    ASSERT_TRUE(eventually([&] { return link->status_snapshot().has_value() && link->is_current(g); }));
  }
  std::future<json::Value> bind(AccessFloors floors = {}) {
    return std::async(std::launch::async, [this, floors] {
      return own_host_binding_run(*client, *engine, account::book_owner_text(*client), floors);
    });
  }
  // The worker's reply with a binding (and these further members) or, with none, without one.
  void reply(const json::Value& sent, const std::optional<std::string>& binding_members) {
    std::string line = R"({"t":"owner_binding_result","command_id":")" + sent.find("command_id")->as_string() +
                       R"(","connection_generation":)" + std::to_string(sent.find("connection_generation")->as_u64()) +
                       R"(,"account_id":"acct_1")";
    if (binding_members)
      line += R"(,"binding":{"account_id":"acct_1","host_key":")" + kKey + R"(","secret":")" + std::string(64, 'b') +
              R"(","name":"pc","platform":"windows")" + *binding_members + "}";
    worker.send(line + "}");
  }
};

const std::string kFactsCaps = R"({"access_facts_v1":true,"device_grants_v1":true,"owner_binding_v1":true})";

TEST_F(OwnBindingTest, TheWorkersBindingIsPassedOnAndItsOwnerAdopted) {
  ready_with(kFactsCaps);
  auto answer = bind({{kKey, 4}});
  json::Value sent = worker.next();
  EXPECT_EQ(json::compact_text(*sent.find("access_floors")), R"({")" + kKey + R"(":4})");
  reply(sent, R"(,"incoming_mode":"unattended")");
  EXPECT_EQ(json::compact_text(answer.get()),
            R"({"binding":{"access_facts":null,"account_id":"acct_1","host_key":")" + kKey + R"(","incoming_mode":)"
            R"("unattended","name":"pc","platform":"windows","secret":")" + std::string(64, 'b') + R"("},"ok":true})");
  EXPECT_EQ(link->bound_account(), "acct_1");

  // An older worker: no facts asked for, none passed on; no incoming mode when it gave none.
  ready_with(kAllCaps);
  answer = bind({{kKey, 4}});
  sent = worker.next();
  EXPECT_EQ(sent.find("access_floors"), nullptr);
  reply(sent, "");
  const json::Value b = *answer.get().find("binding");
  EXPECT_EQ(b.find("access_facts"), nullptr);
  EXPECT_EQ(b.find("incoming_mode"), nullptr);
}

TEST_F(OwnBindingTest, WhatTheLinkCannotDoIsNetwork) {
  ready_with(R"({"device_grants_v1":true})");  // no "owner_binding_v1": nothing is sent
  EXPECT_EQ(json::compact_text(bind().get()), R"({"error":"network","ok":false})");
  EXPECT_EQ(worker.line(300), std::nullopt);

  ready_with(kAllCaps);  // no reply within 15 s of the clock seam
  auto silent = bind();
  EXPECT_EQ(worker.next().find("t")->as_string(), "owner_binding");
  clock.advance_ms(14'900);
  EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance_ms(200);
  EXPECT_EQ(json::compact_text(silent.get()), R"({"error":"network","ok":false})");

  auto cut_off = bind();  // the link reconnects during the wait
  EXPECT_EQ(worker.next().find("t")->as_string(), "owner_binding");
  ready_with(kAllCaps);
  EXPECT_EQ(json::compact_text(cut_off.get()), R"({"error":"network","ok":false})");
}

TEST_F(OwnBindingTest, NoBindingOnAConnectionWithNoConfirmedOwnerIsUnauthorized) {
  ready_with(kAllCaps);
  auto answer = bind();
  reply(worker.next(), std::nullopt);
  EXPECT_EQ(json::compact_text(answer.get()), R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(json::compact_text(own_host_binding_run(*client, *engine, "stale", {})),
            R"({"error":"unauthorized","ok":false})");
}

}  // namespace
}  // namespace quil::desktop
