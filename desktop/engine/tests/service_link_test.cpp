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
#include "quil/base/clock.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/host_route.h"
#include "quil/desktop/engine/service_link.h"
#include "staged_program.h"
#include "temp_dir.h"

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

// The worker's end of one connection.
struct WorkerEnd {
  local::LocalStream s;
  std::string pending;
  void send(std::string_view line) {
    std::string b(line);
    b.push_back('\n');
    size_t done = 0;
    while (done < b.size()) {
      auto n = s.write_some(b.data() + done, b.size() - done);
      if (!n || *n == 0) return;
      done += *n;
    }
  }
  // The next line the link wrote; none when it closed or nothing came within the (real) limit.
  std::optional<std::string> line(int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      if (size_t lf = pending.find('\n'); lf != std::string::npos) {
        std::string l = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{s.native_handle(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[65536];
      auto n = s.read_some(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      pending.append(buf, *n);
    }
  }
  json::Value next() {
    auto l = line();
    if (!l) return json::Value();
    auto v = json::parse(*l);
    return v ? *v : json::Value();
  }
};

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
  void connect() {
    const auto before = link->current_generation();
    worker.s.shutdown();
    auto pair = local::LocalStream::pair();
    ASSERT_TRUE(pair);
    worker = WorkerEnd{std::move(pair->second), {}};
    serving.emplace_back([this, s = std::move(pair->first)]() mutable { link->serve_connection(std::move(s)); });
    ASSERT_TRUE(eventually([&] { return link->current_generation().has_value() && link->current_generation() != before; }));
  }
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

}  // namespace
}  // namespace quil::desktop
