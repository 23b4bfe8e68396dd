// The assistance runtime in-process: its lines, its watch and its end, against fakes of the app's
// presence and of the worker's hosts, under a test clock.
#include "quil/host/assistance/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixture.h"
#include "quil/desktop/engine/host_ticket.h"
#include "runtime_fakes.h"
#include "temp_dir.h"

namespace quil::host {
namespace {

using namespace testing;

constexpr uint32_t kPid = 4242;
constexpr uint64_t kWindow = 77;
constexpr uint64_t kSecond = 1'000'000;

OperationLine line_of(Operation op, std::string command_id = "cmd", uint64_t connection_generation = 9) {
  OperationLine l{std::move(op), std::move(command_id), connection_generation};
  if (std::holds_alternative<AssistanceHeartbeat>(l.operation)) l.command_id.reset();
  return l;
}

class RuntimeTest : public ::testing::Test {
public:
  void SetUp() override {
    presence_.add_process(kPid);
    presence_.set_window(kWindow, kPid, true);
    rt_ = make_runtime();
    assistance_runtime_attach(rt_, gen_, kPid, 1000);
  }

  // An end begun by a test's last step finishes before the fakes it calls go away.
  void TearDown() override {
    std::vector<std::shared_ptr<AssistanceSession>> all;
    {
      std::lock_guard lk(rt_->lock);
      all.assign(rt_->history.begin(), rt_->history.end());
      if (rt_->current) all.push_back(rt_->current);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto& s : all)
      while (s->end_started.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  RuntimeRef make_runtime() {
    RuntimeDeps d;
    d.state_folder = dir_.path;
    d.worker_generation = "00112233445566778899aabbccddeeff";
    d.computer_name = "DESK-7";
    d.bridge = &bridge_;
    d.presence = &presence_;
    d.push = [this](uint64_t g, std::string line) { sent_.push(g, std::move(line)); };
    d.current_generation = [this] { return current_.load(); };
    d.remove_folder = [this](const fs::path& p) -> std::optional<std::string> {
      if (fail_removal_) return "assistance-storage";
      return assistance_folder_remove(p);
    };
    return assistance_prepare_storage(std::move(d));
  }

  // Sends a prepare through the pipe thread and, when accepted, the command thread.
  json::Value prepare(const std::string& id = "prep-1", uint64_t window = kWindow, uint64_t gen = 0) {
    if (!gen) gen = gen_;
    const auto line = line_of(AssistancePrepare{filled(7), window}, id);
    const size_t before = sent_.size();
    if (assistance_runtime_accept(rt_, line, gen)) assistance_runtime_execute(rt_, line, gen);
    return *sent_.at(before);
  }
  json::Value run(Operation op, const std::string& id = "cmd") {
    const size_t before = sent_.size();
    assistance_runtime_execute(rt_, line_of(std::move(op), id), gen_);
    return *sent_.at(before);
  }
  std::optional<json::Value> dispatch(Operation op, uint64_t gen = 0, const std::string& id = "cmd") {
    const size_t before = sent_.size();
    assistance_runtime_dispatch(rt_, line_of(std::move(op), id), gen ? gen : gen_);
    return sent_.at(before);
  }
  Lease lease_in(const json::Value& result) { return *lease_from_json(*result.find("data")->find("lease")); }
  std::shared_ptr<AssistanceSession> current() {
    std::lock_guard lk(rt_->lock);
    return rt_->current;
  }
  bool wait_end_settled(AssistanceSession& s) {
    std::unique_lock lk(s.end_lock);
    return s.end_cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.end != EndSlot::NotEnded; });
  }
  static std::string error_of(const json::Value& v) {
    const json::Value* e = v.find("error");
    return e ? e->as_string() : "";
  }

  // Prepare, sign and start: gives the lease.
  Lease started(const std::string& id = "prep-1") {
    const Lease lease = lease_in(prepare(id));
    EXPECT_EQ(error_of(run(AssistanceSign{lease, receiver_statement(lease)})), "");
    EXPECT_EQ(error_of(run(AssistanceStart{lease, kAssistanceId, discovery_secret(), now_s() + 300, start_keys()})),
              "");
    return lease;
  }
  uint64_t now_s() { return clock_.wall_us() / kSecond; }

  TestClock clock_;
  ScopedClock scoped_{clock_};
  quil::testing::TempDir dir_;
  FakePresence presence_;
  FakeBridge bridge_;
  Sent sent_;
  uint64_t gen_ = 3;
  std::atomic<uint64_t> current_{3};
  std::atomic<bool> fail_removal_{false};
  RuntimeRef rt_;
};

TEST_F(RuntimeTest, WholeRoad) {
  const json::Value p = prepare();
  EXPECT_EQ(error_of(p), "");
  EXPECT_EQ(p.find("operation")->as_string(), "prepare");
  EXPECT_TRUE(p.find("data")->find("prepared")->as_bool());
  const Lease lease = lease_in(p);
  EXPECT_NE(lease.host_key, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(lease.pipe_generation, gen_);
  EXPECT_EQ(lease.client_pid, kPid);
  EXPECT_EQ(lease.lease_id, "prep-1");
  EXPECT_TRUE(bridge_.in_force);
  EXPECT_TRUE(assistance_runtime_routes(rt_));
  // A repeated prepare answers the same snapshot: no new identity.
  EXPECT_EQ(json::compact_text(*prepare().find("data")), json::compact_text(*p.find("data")));

  const json::Value sig = run(AssistanceSign{lease, receiver_statement(lease)});
  ASSERT_EQ(error_of(sig), "");
  std::array<uint8_t, 64> signature{};
  const auto& arr = sig.find("data")->find("signature")->as_array();
  ASSERT_EQ(arr.size(), 64u);
  for (size_t i = 0; i < 64; ++i) signature[i] = static_cast<uint8_t>(arr[i].as_u64());
  EXPECT_TRUE(ed25519_verify_strict(signature, receiver_statement(lease), lease.host_key));

  EXPECT_EQ(error_of(run(AssistanceInstallClaim{lease, sample_claim(lease)})), "assistance-stale");  // before start
  const json::Value st =
      run(AssistanceStart{lease, kAssistanceId, discovery_secret(), now_s() + 300, start_keys()});
  ASSERT_EQ(error_of(st), "");
  EXPECT_EQ(json::compact_text(*st.find("data")), R"({"started":true,"worker_generation":"temp-generation"})");
  EXPECT_TRUE(bridge_.temporary->started);

  const json::Value ic = run(AssistanceInstallClaim{lease, sample_claim(lease)});
  EXPECT_EQ(ic.find("operation")->as_string(), "install_claim");
  EXPECT_EQ(json::compact_text(*ic.find("data")), R"({"installed":true})");
  auto state = current()->state.get();
  EXPECT_TRUE(assistance_helper_verified(*state, helper_request(now_s()), "", now_s(), clock_.mono_us()));

  EXPECT_EQ(error_of(run(AssistanceAnswer{lease, "win-1", true, {"input"}, std::nullopt})),
            "assistance-admission-required");
  const auto receipt = admission_receipt(lease, sample_claim(lease), now_s() + 300, static_cast<int64_t>(now_s()));
  const json::Value ans = run(AssistanceAnswer{lease, "win-1", true, {"input"}, receipt});
  EXPECT_EQ(json::compact_text(*ans.find("data")), R"({"code":0,"req":"win-1","session_epoch":5})");
  EXPECT_TRUE(assistance_admit_incoming(*state, helper_request(now_s()), "", now_s(), clock_.mono_us()));

  const auto s = current();
  const auto end = dispatch(AssistanceEnd{lease}, 0, "end-1");
  ASSERT_TRUE(end);
  EXPECT_EQ(error_of(*end), "");
  EXPECT_EQ(end->find("command_id")->as_string(), "end-1");
  EXPECT_TRUE(end->find("data")->find("ended")->as_bool());
  EXPECT_FALSE(fs::exists(s->folder));
  EXPECT_EQ(bridge_.resumes, 1);
  EXPECT_FALSE(bridge_.in_force);
  EXPECT_GE(bridge_.temporary->stops, 2);
  EXPECT_FALSE(assistance_runtime_routes(rt_));
  EXPECT_EQ(assistance_gate_state_locked(*state), static_cast<uint8_t>(GateState::Ended));
  // The ended assistance can be asked about from a later connection.
  current_ = 4;
  assistance_runtime_attach(rt_, 4, kPid, 1000);
  EXPECT_EQ(error_of(*dispatch(AssistanceEnd{lease}, 4)), "");
}

TEST_F(RuntimeTest, ResultEventText) {
  const Lease lease = lease_in(prepare());
  const size_t n = sent_.size();
  assistance_runtime_execute(rt_, line_of(AssistanceSign{lease, {1, 2, 3}}, "c-7", 12), gen_);
  const std::string text = sent_.raw(n);
  EXPECT_EQ(sent_.generation(n), gen_);
  EXPECT_TRUE(text.starts_with(R"({"authority_nonce":[7,7,7,)")) << text;
  EXPECT_NE(text.find(R"("command_id":"c-7","connection_generation":12,"data":{"ended":false,"lease":{)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"("prepared":true},"error":"assistance-stale","operation":"sign","t":"assistance_result"})"
                             "\n"))
      << text;
  // A heartbeat carries no reply identifiers and is never answered.
  assistance_runtime_dispatch(rt_, line_of(AssistanceHeartbeat{lease, kWindow}), gen_);
  const auto probe = dispatch(AssistanceProbe{});
  EXPECT_EQ(sent_.size(), n + 2);
  EXPECT_TRUE(probe->find("authority_nonce")->is_null());
  EXPECT_EQ(probe->find("operation")->as_string(), "probe");
}

TEST_F(RuntimeTest, AcceptRefusals) {
  // From a connection that is not the attached one: no record at all.
  const json::Value other = prepare("prep-x", kWindow, gen_ + 1);
  EXPECT_EQ(error_of(other), "assistance-attachment");
  EXPECT_TRUE(other.find("data")->is_null());
  EXPECT_TRUE(rt_->history.empty());

  const json::Value hidden = prepare("prep-h", 999);
  EXPECT_EQ(error_of(hidden), "assistance-indicator");

  prepare();
  const json::Value active = prepare("prep-2");
  EXPECT_EQ(error_of(active), "assistance-active");
  EXPECT_FALSE(active.find("data")->find("prepared")->as_bool());
  EXPECT_TRUE(active.find("data")->find("ended")->as_bool());
  EXPECT_EQ(lease_in(active).lease_id, "prep-2");
  EXPECT_EQ(error_of(prepare("prep-2")), "assistance-cancelled");  // found in the history
  EXPECT_EQ(current()->lease.lease_id, "prep-1");
}

TEST_F(RuntimeTest, HistoryHoldsSixteen) {
  prepare();
  for (int i = 0; i < 17; ++i) prepare("refused-" + std::to_string(i));
  EXPECT_EQ(rt_->history.size(), 16u);
  EXPECT_FALSE(assistance_session_find(*rt_, "refused-0", filled(7)));
  EXPECT_TRUE(assistance_session_find(*rt_, "refused-1", filled(7)));
}

TEST_F(RuntimeTest, LeaseMustMatchInEveryMember) {
  const Lease lease = lease_in(prepare());
  struct Case {
    const char* what;
    void (*change)(Lease&);
  };
  const Case cases[] = {
      {"worker_boot", [](Lease& l) { l.worker_boot += "0"; }},
      {"lease_id", [](Lease& l) { l.lease_id += "0"; }},
      {"authority_nonce", [](Lease& l) { l.authority_nonce[31] ^= 1; }},
      {"pipe_generation", [](Lease& l) { ++l.pipe_generation; }},
      {"client_pid", [](Lease& l) { ++l.client_pid; }},
      {"console_session", [](Lease& l) { ++l.console_session; }},
      {"host_key", [](Lease& l) { l.host_key[0] ^= 1; }},
      {"name", [](Lease& l) { l.name += "x"; }},
      {"platform", [](Lease& l) { l.platform = "Windows"; }},
  };
  for (const auto& c : cases) {
    Lease l = lease;
    c.change(l);
    const json::Value r = run(AssistanceSign{l, receiver_statement(lease)});
    EXPECT_EQ(error_of(r), "assistance-stale") << c.what;
    EXPECT_TRUE(r.find("data")->is_null()) << c.what;
  }
  // The right lease from another connection.
  const size_t n = sent_.size();
  assistance_runtime_execute(rt_, line_of(AssistanceSign{lease, receiver_statement(lease)}), gen_ + 1);
  EXPECT_EQ(error_of(*sent_.at(n)), "assistance-stale");
  // An end from another connection while the assistance is live.
  EXPECT_EQ(error_of(*dispatch(AssistanceEnd{lease}, gen_ + 1)), "assistance-stale");
}

TEST_F(RuntimeTest, FailedPrepareIsRememberedAndEndsAtItsDeadline) {
  bridge_.stop_error = "host-import-pending";
  EXPECT_EQ(error_of(prepare()), "host-import-pending");
  EXPECT_EQ(error_of(prepare()), "host-import-pending");
  EXPECT_EQ(error_of(prepare("prep-new")), "assistance-active");
  const auto s = current();
  clock_.advance_us(6 * kSecond - 1);
  assistance_watch_pass(rt_);
  EXPECT_FALSE(s->cancelled);
  clock_.advance_us(1);  // the deadline itself counts as passed
  assistance_watch_pass(rt_);
  EXPECT_TRUE(s->cancelled);
  ASSERT_TRUE(wait_end_settled(*s));
  EXPECT_TRUE(assistance_is_ended(*s));
  bridge_.stop_error.reset();
  EXPECT_EQ(error_of(prepare("prep-new")), "assistance-cancelled");  // the refused record answers
  EXPECT_EQ(error_of(prepare("prep-newer")), "");                     // the ended one gave way
  EXPECT_EQ(rt_->history.size(), 2u);
}

TEST_F(RuntimeTest, SameIdentityAsThePermanentHostIsRefused) {
  // The fake permanent host reports whatever key the assistance's folder got.
  const auto line = line_of(AssistancePrepare{filled(7), kWindow}, "prep-1");
  ASSERT_TRUE(assistance_runtime_accept(rt_, line, gen_));
  bridge_.same_identity_as_folder = current()->folder;
  assistance_runtime_execute(rt_, line, gen_);
  const json::Value r = *sent_.at(0);
  EXPECT_EQ(error_of(r), "assistance-identity-mismatch");
  EXPECT_FALSE(r.find("data")->find("prepared")->as_bool());
}

TEST_F(RuntimeTest, OperationsRefusedWhenTheAppIsGone) {
  struct Case {
    const char* what;
    void (*spoil)(FakePresence&);
  };
  const Case cases[] = {
      {"app exited", [](FakePresence& p) { p.kill(kPid); }},
      {"console changed", [](FakePresence& p) { p.console = 1001; }},
      {"window minimised", [](FakePresence& p) { p.set_window(kWindow, kPid, false); }},
      {"window of another process", [](FakePresence& p) { p.set_window(kWindow, kPid + 1, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePresence presence;
    presence.add_process(kPid);
    presence.set_window(kWindow, kPid, true);
    bridge_.in_force = false;
    RuntimeDeps d = rt_->deps;
    d.presence = &presence;
    rt_ = assistance_prepare_storage(d);
    assistance_runtime_attach(rt_, gen_, kPid, 1000);
    const Lease lease = lease_in(prepare());
    c.spoil(presence);
    const json::Value r = run(AssistanceSign{lease, receiver_statement(lease)});
    EXPECT_EQ(error_of(r), "assistance-cancelled");
    EXPECT_FALSE(r.find("data")->is_null());
  }
}

TEST_F(RuntimeTest, WatchEndsOnEachFailure) {
  struct Case {
    const char* what;
    void (*spoil)(RuntimeTest&);
  };
  const Case cases[] = {
      {"window unmapped", [](RuntimeTest& t) { t.presence_.set_window(kWindow, kPid, false); }},
      {"app killed", [](RuntimeTest& t) { t.presence_.kill(kPid); }},
      {"heartbeats stopped", [](RuntimeTest& t) { t.clock_.advance_us(6 * kSecond); }},
      {"app reconnected", [](RuntimeTest& t) { t.current_ = t.gen_ + 1; }},
      {"console changed", [](RuntimeTest& t) { t.presence_.console = 1001; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    presence_.add_process(kPid);
    presence_.set_window(kWindow, kPid, true);
    presence_.console = 1000;
    current_ = gen_;
    assistance_runtime_attach(rt_, gen_, kPid, 1000);
    const Lease lease = started(std::string("round-") + c.what);
    const auto s = current();
    ASSERT_FALSE(s->cancelled);
    clock_.advance_us(5 * kSecond);
    assistance_runtime_dispatch(rt_, line_of(AssistanceHeartbeat{lease, kWindow}), gen_);
    assistance_watch_pass(rt_);
    ASSERT_FALSE(s->cancelled);
    c.spoil(*this);
    assistance_watch_pass(rt_);
    EXPECT_TRUE(s->cancelled);
    ASSERT_TRUE(wait_end_settled(*s));
    EXPECT_TRUE(assistance_is_ended(*s));
    EXPECT_FALSE(bridge_.in_force);
    EXPECT_FALSE(assistance_runtime_routes(rt_));
    ++gen_;  // the next round on a new connection
    current_ = gen_;
  }
}

TEST_F(RuntimeTest, HeartbeatWithHiddenWindowBeginsTheEndUnanswered) {
  const Lease lease = started();
  const size_t n = sent_.size();
  presence_.set_window(kWindow + 1, kPid, false);
  assistance_runtime_dispatch(rt_, line_of(AssistanceHeartbeat{lease, kWindow + 1}), gen_);
  const auto s = current();
  EXPECT_TRUE(s->cancelled);
  ASSERT_TRUE(wait_end_settled(*s));
  EXPECT_EQ(sent_.size(), n);
  // From another connection a heartbeat changes nothing.
  presence_.set_window(kWindow, kPid, true);
}

TEST_F(RuntimeTest, HeartbeatFromAnotherConnectionChangesNothing) {
  const Lease lease = started();
  assistance_runtime_dispatch(rt_, line_of(AssistanceHeartbeat{lease, 0}), gen_ + 1);
  EXPECT_FALSE(current()->cancelled);
  clock_.advance_us(6 * kSecond);
  assistance_watch_pass(rt_);
  EXPECT_TRUE(current()->cancelled);  // it did not renew the deadline
}

TEST_F(RuntimeTest, DetachOfItsConnectionEndsIt) {
  started();
  assistance_runtime_detach(rt_, gen_ + 5);  // another connection: nothing
  EXPECT_FALSE(current()->cancelled);
  EXPECT_TRUE(rt_->attachment);
  assistance_runtime_detach(rt_, gen_);
  EXPECT_FALSE(rt_->attachment);
  ASSERT_TRUE(wait_end_settled(*current()));
  EXPECT_TRUE(assistance_is_ended(*current()));
}

TEST_F(RuntimeTest, ReporterAnswersEndingAfterFifteenSecondsThenTheOutcome) {
  bridge_.block_stop = std::make_shared<Latch>();
  const Lease lease = started();
  const size_t n = sent_.size();
  assistance_runtime_dispatch(rt_, line_of(AssistanceEnd{lease}, "end-1"), gen_);
  clock_.advance_us(kEndReportWaitUs);
  const auto first = sent_.at(n);
  ASSERT_TRUE(first);
  EXPECT_EQ(error_of(*first), "assistance-ending");
  EXPECT_FALSE(first->find("data")->find("ended")->as_bool());
  assistance_runtime_dispatch(rt_, line_of(AssistanceEnd{lease}, "end-2"), gen_);
  bridge_.block_stop->open();
  const auto second = sent_.at(n + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(error_of(*second), "");
  EXPECT_EQ(second->find("command_id")->as_string(), "end-2");
  EXPECT_TRUE(second->find("data")->find("ended")->as_bool());
}

// The regular host sends its status as it comes back, and the app may answer at once: from then on
// its commands go to the regular dispatcher, not to the ending assistance that would drop them.
TEST_F(RuntimeTest, CommandsGoToTheRegularDispatcherOnceTheRegularHostReturns) {
  const Lease lease = started();
  EXPECT_TRUE(assistance_runtime_routes(rt_));
  std::optional<bool> routed_while_returning;
  bridge_.on_resume = [&] { routed_while_returning = assistance_runtime_routes(rt_); };
  EXPECT_EQ(error_of(*dispatch(AssistanceEnd{lease})), "");
  EXPECT_EQ(routed_while_returning, false);
  EXPECT_FALSE(assistance_runtime_routes(rt_));
}

TEST_F(RuntimeTest, FailedEndIsNotRetriedByTheWatchButByTheNextEnd) {
  bridge_.resume_error = "host-unavailable";
  const Lease lease = started();
  const auto s = current();
  EXPECT_EQ(error_of(*dispatch(AssistanceEnd{lease})), "host-unavailable");
  EXPECT_TRUE(assistance_runtime_routes(rt_));
  assistance_watch_pass(rt_);
  EXPECT_EQ(bridge_.resumes, 1);
  bridge_.resume_error.reset();
  const auto again = dispatch(AssistanceEnd{lease});
  EXPECT_EQ(error_of(*again), "");
  EXPECT_TRUE(again->find("data")->find("ended")->as_bool());
  EXPECT_EQ(bridge_.resumes, 2);
  EXPECT_FALSE(assistance_runtime_routes(rt_));
}

TEST_F(RuntimeTest, FolderThatWillNotGoDoesNotKeepTheHostAway) {
  fail_removal_ = true;
  const Lease lease = started();
  const auto end = dispatch(AssistanceEnd{lease});
  EXPECT_EQ(error_of(*end), "");
  EXPECT_EQ(bridge_.resumes, 1);
  EXPECT_FALSE(bridge_.in_force);
  EXPECT_TRUE(fs::exists(current()->folder));  // left for the next start's clean-up
  auto next = make_runtime();
  EXPECT_FALSE(fs::exists(current()->folder));
  EXPECT_FALSE(next->storage_error);
}

TEST_F(RuntimeTest, RecoverAndProbe) {
  auto probe = dispatch(AssistanceProbe{});
  EXPECT_EQ(json::compact_text(*probe->find("data")),
            R"({"active":false,"clean":true,"current":null,"worker_boot":"00112233445566778899aabbccddeeff"})");
  EXPECT_EQ(error_of(*dispatch(AssistanceRecover{"prep-9", filled(7)}, gen_ + 1)), "assistance-attachment");
  const auto rec = dispatch(AssistanceRecover{"prep-9", filled(7)});
  EXPECT_EQ(error_of(*rec), "");
  EXPECT_FALSE(rec->find("data")->find("prepared")->as_bool());
  EXPECT_TRUE(rec->find("data")->find("ended")->as_bool());
  EXPECT_EQ(rec->find("operation")->as_string(), "recover");
  EXPECT_EQ(error_of(prepare("prep-9")), "assistance-cancelled");

  const Lease lease = started();
  probe = dispatch(AssistanceProbe{});
  EXPECT_TRUE(probe->find("data")->find("active")->as_bool());
  const auto found = dispatch(AssistanceRecover{lease.lease_id, lease.authority_nonce});
  EXPECT_EQ(error_of(*found), "");
  EXPECT_TRUE(found->find("data")->find("ended")->as_bool());
}

TEST_F(RuntimeTest, StorageCleanUpAtStart) {
  const fs::path storage = dir_.path / kTemporaryFolder;
  const fs::path leftover = storage / std::string(64, 'a');
  fs::create_directories(leftover / "inner");
  std::ofstream(leftover / "inner" / "identity.key") << "x";
  auto clean = make_runtime();
  EXPECT_FALSE(clean->storage_error);
  EXPECT_FALSE(fs::exists(leftover));

  std::ofstream(storage / "stray.txt") << "x";
  rt_ = make_runtime();
  assistance_runtime_attach(rt_, gen_, kPid, 1000);
  EXPECT_EQ(rt_->storage_error, "assistance-storage");
  EXPECT_EQ(error_of(prepare()), "assistance-storage");
  const auto probe = dispatch(AssistanceProbe{});
  EXPECT_FALSE(probe->find("data")->find("clean")->as_bool());
}

TEST_F(RuntimeTest, HelloGoesToTheHostThatRuns) {
  assistance_runtime_hello(rt_, gen_);
  EXPECT_EQ(bridge_.statuses, std::vector<uint64_t>{gen_});
  started();
  assistance_runtime_hello(rt_, gen_);
  EXPECT_EQ(bridge_.temporary->hellos, std::vector<uint64_t>{gen_});
}

TEST_F(RuntimeTest, AttachWithoutAProcessFailsEveryCheck) {
  for (const auto& [pid, session] : {std::pair<uint32_t, uint32_t>{0, 1000}, {kPid, 1001}, {9999, 1000}}) {
    auto a = attachment_make(presence_, 1, pid, session);
    EXPECT_FALSE(a->process) << pid << " " << session;
    EXPECT_FALSE(assistance_indicator_shown(*a, kWindow));
  }
  auto a = attachment_make(presence_, 1, kPid, 1000);
  EXPECT_TRUE(assistance_indicator_shown(*a, kWindow));
  EXPECT_FALSE(assistance_indicator_shown(*a, 0));
}

}  // namespace
}  // namespace quil::host
