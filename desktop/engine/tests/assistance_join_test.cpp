// The helper's join by code against the account server stand-in: which codes and replies it refuses
// and after which request, that a sound round reaches the view's opening with the claimed pairing,
// and the command's attempt (reuse, cancel, finish mark).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "connect_fixture.h"
#include "engine_fixture.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/account/assistance.h"
#include "quil/desktop/engine/assistance_join.h"
#include "stand_in.h"

namespace quil::desktop {
namespace {

using account::test::run;

// The opening stops at its admission: how far the join got shows in what the admission was asked.
constexpr const char* kOpened = "opening-reached";

struct AssistanceJoinTest : account::test::StandIn {
  test::EngineFixture f;
  Engine engine{f.app};
  std::shared_ptr<test::StandInAccount> opening = std::make_shared<test::StandInAccount>();
  std::array<uint8_t, 32> host_key{}, pair_secret{};

  void SetUp() override {
    StandIn::SetUp();
    random_bytes(host_key.data(), host_key.size());
    random_bytes(pair_secret.data(), pair_secret.size());
    opening->admit_error = kOpened;
  }
  account_server::AssistanceDesk& desk() { return server_->assistance(); }
  JoinContext context(std::shared_ptr<account::AccountClient> client, AttemptPtr attempt = nullptr) {
    return JoinContext{engine, std::move(client), opening, std::move(attempt), std::nullopt, [](const json::Value&) {}};
  }
  // The helper-side requests the stand-in saw, as their last path step ("inspect", "claim", "ready").
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const std::string& line : desk().requests()) out.push_back(line.substr(line.rfind('/') + 1));
    return out;
  }
};

TEST_F(AssistanceJoinTest, CodesAndRepliesAreCheckedBeforeTheNextStep) {
  using Edit = std::function<void(std::string_view, json::Value&)>;
  auto on = [](std::string step, std::function<void(json::Value&)> change) -> Edit {
    return [step, change](std::string_view s, json::Value& v) {
      if (s == step) change(v);
    };
  };
  struct Case {
    const char* name;
    std::string code;  // empty: the offer's own code
    int64_t life_s;
    Edit edit;
    std::string error;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"nine digits not starting with 0", "123456789", 600, {}, "invalid-code", {}},
      {"eight characters", "01234567", 600, {}, "invalid-code", {}},
      {"ten characters", "0123456789", 600, {}, "invalid-code", {}},
      {"a code nobody offers", "099999999", 600, {}, "not-found", {"inspect"}},
      {"expiry 661 s ahead", "", 661, {}, "damaged", {"inspect"}},
      {"expiry 660 s ahead", "", 660, {}, kOpened, {"inspect", "claim", "ready"}},
      {"a preview for another account", "", 600,
       on("inspect", [](json::Value& v) { v.set("helper_account", "acct-9"); }), "damaged", {"inspect"}},
      {"a preview naming another device", "", 600,
       on("inspect", [](json::Value& v) { v.set("helper_jkt", std::string(43, 'A')); }), "damaged", {"inspect"}},
      {"a claim reply whose pairing names another host", "", 600,
       on("claim", [](json::Value& v) {
         json::Value pair = *v.find("pair");
         pair.set("host_key", std::string(64, 'e'));
         v.set("pair", std::move(pair));
       }), "damaged",
       {"inspect", "claim"}},
      {"a claim reply one second off the expiry", "", 600,
       on("claim", [](json::Value& v) { v.set("expires_at", v.find("expires_at")->as_u64() + 1); }), "damaged",
       {"inspect", "claim"}},
      {"a claim reply of another assistance", "", 600,
       on("claim", [](json::Value& v) { v.set("id", "00000000-0000-4000-8000-000000000001"); }), "damaged",
       {"inspect", "claim"}},
  };
  auto client = signed_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expiry cases count whole seconds from the offer to the helper's check: a round that a
    // second's tick crossed proves nothing about the limit, so it runs again.
    for (int attempt = 0;; ++attempt) {
      const size_t before = desk().requests().size();
      const auto started = account::crypto_unix_now();
      auto offer = desk().offer(host_key, pair_secret, c.life_s, true);
      desk().edit_replies(c.edit);
      auto r = run(assistance_inspect_connect(context(client), c.code.empty() ? offer.code : c.code));
      const auto ended = account::crypto_unix_now();
      ASSERT_TRUE(started && ended);
      if (c.life_s != 600 && *started != *ended && attempt < 5) continue;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      auto seen = steps();
      EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<long>(before), seen.end()), c.steps);
      break;
    }
  }
}

TEST_F(AssistanceJoinTest, ASoundRoundOpensTheViewWithTheClaimedPairing) {
  auto client = signed_in();
  auto offer = desk().offer(host_key, pair_secret, 600, true);
  auto r = run(assistance_inspect_connect(context(client), offer.code));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kOpened);
  // The address the opening asked to be admitted to is the pairing's address of this minute.
  const uint32_t minute = unix_minute_of(native_unix_now());
  auto expected = address_parse_or_derive("", &pair_secret, minute, 0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(opening->last_host_id, std::to_string(*expected));
  // The stand-in checked the statement against the viewer key of <data>/engine/viewer: the claim stood.
  auto claimed = desk().claim_of(offer.id);
  ASSERT_TRUE(claimed);
  std::array<uint8_t, 32> viewer{};
  ASSERT_EQ(identity_public_key((f.app.data_dir / "engine" / "viewer").c_str(), viewer.data()), 0);
  EXPECT_EQ(hex_encode(viewer), *claimed);
}

TEST_F(AssistanceJoinTest, WithoutASignedInClientNothingIsSent) {
  auto r = run(assistance_inspect_connect(context(nullptr), "012345678"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unauthorized");
  EXPECT_TRUE(desk().requests().empty());
}

TEST_F(AssistanceJoinTest, TheCommandRefusesAReusedAttemptAndEndsACancelledOne) {
  auto client = signed_in();
  auto offer = desk().offer(host_key, pair_secret, 600, false);  // never ready: the join waits
  asio::io_context io;
  JoinArgs args{"5f0c1a2e-0000-4000-8000-00000000000a", offer.code, std::nullopt, [](const json::Value&) {}};
  auto first = asio::co_spawn(io, engine_assistance_connect(engine, client, opening, args), asio::use_future);
  std::thread runner([&] { io.run(); });
  // Once the readiness wait runs, a second command with the same attempt id is refused.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && (steps().empty() || steps().back() != "ready"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(steps().empty());
  EXPECT_EQ(steps().back(), "ready");
  auto second = run(engine_assistance_connect(engine, client, opening, args));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "assistance-attempt-reused");
  // The cancel ends the first with its own text, and the attempt is marked finished.
  auto cancelled = attempt_cancel(*engine.attempts, args.attempt_id);
  ASSERT_TRUE(cancelled);
  auto r = first.get();
  runner.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "assistance-cancelled");
  std::lock_guard l((*cancelled)->lock);
  EXPECT_TRUE((*cancelled)->finished);
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

TEST(ConnectLeaseRelease, GivesTheReleaseOutcomeOrPendingAtTheBound) {
  using account::test::run;
  using R = LiveAttempt::Release;
  struct Case {
    const char* name;
    R state;
    std::string error;
    bool released_later;
    std::string outcome;  // empty: success
  };
  const std::vector<Case> cases = {
      {"released already", R::released, "", false, ""},
      {"released with an error", R::released_error, "live-lease-lost", false, "live-lease-lost"},
      {"released while waited for", R::pending, "", true, ""},
      {"still held at the bound", R::pending, "", false, "live-lease-release-pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = std::make_shared<LiveAttempt>();
    live->release = c.state;
    live->error = c.error;
    std::thread later;
    if (c.released_later)
      later = std::thread([live] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        live->publish(R::released);
      });
    const auto limit = c.released_later ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(100);
    auto r = run(connect_lease_release(live, limit));
    if (later.joinable()) later.join();
    EXPECT_EQ(r ? std::string() : r.error(), c.outcome);
  }
}

}  // namespace
}  // namespace quil::desktop
