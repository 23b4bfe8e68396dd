// The account client's local state under a test clock and a memory store: the generation guard, the
// held token and its expiry, the owner slot, saving and forgetting a session, the temporary identity,
// the event-stream record and the two-factor window. Nothing here reaches a server.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "quil/base/clock.h"

namespace quil::account {
namespace {

using test::ClientUnderTest;
using test::run;
using test::tokens_for;

class ClientState : public ::testing::Test {
protected:
  void SetUp() override {
    clock_.set_wall_us(system_wall_us());
    cut_ = ClientUnderTest::make();
    ASSERT_TRUE(cut_.client);
  }
  AccountClient& c() { return *cut_.client; }
  // Signs in as `account` as a completed sign-in would.
  void sign_in(std::string_view account, uint64_t expires_in = 3600) {
    auto me = client_finish_pending_sign_in(c(), events_current_generation(c()),
                                            tokens_for(account, "at-" + std::string(account), "rt", expires_in));
    ASSERT_TRUE(me) << me.error().kind;
  }

  TestClock clock_;
  ScopedClock scoped_{clock_};
  ClientUnderTest cut_;
};

TEST_F(ClientState, InstanceIdAndOwnerText) {
  const std::string& id = c().instance_id;
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(ClientUnderTest::make().client->instance_id, id);
  EXPECT_EQ(book_owner_text(c()), id + "-0000000000000000");
  *c().session.lock() = 255;
  EXPECT_EQ(book_owner_text(c()), id + "-00000000000000ff");
  EXPECT_EQ(book_owner_generation(c(), id + "-00000000000000ff").value(), 255u);
  EXPECT_EQ(book_owner_check(c(), id + "-0000000000000000").error().kind, "unauthorized");
  EXPECT_EQ(book_owner_check(c(), id + "-00000000000000FF").error().kind, "unauthorized");
  EXPECT_EQ(client_device_info(c()).platform, "linux");  // the system the device runs on
  EXPECT_EQ(client_device_info(c()).wrap_key.size(), 32u);
}

TEST_F(ClientState, CapturedGenerationsFailAfterEveryChangeOfWhoTheClientActsFor) {
  const uint64_t g = events_current_generation(c());
  EXPECT_TRUE(events_check_generation(c(), g));
  EXPECT_TRUE(events_check_generation(c(), g));
  sign_in("acct-1");  // +1
  EXPECT_EQ(events_current_generation(c()), g + 1);
  EXPECT_EQ(events_check_generation(c(), g).error().kind, "unauthorized");
  EXPECT_TRUE(client_sign_out_local(c()));  // +1
  EXPECT_EQ(events_current_generation(c()), g + 2);
  auto lease = client_use_temporary_identity(c(), "helper").value();  // +1
  EXPECT_EQ(client_session_generation(c()).error().kind, "busy");
  EXPECT_EQ(events_check_generation(c(), g + 3).error().kind, "busy");
  EXPECT_EQ(events_current_generation(c()), g + 3);
  ASSERT_TRUE(client_restore_identity(c(), lease));  // +1
  EXPECT_EQ(client_session_generation(c()).value(), g + 4);
  for (uint64_t old : {g, g + 1, g + 2, g + 3}) EXPECT_EQ(events_check_generation(c(), old).error().kind, "unauthorized");
}

TEST_F(ClientState, TokenExpiryOnTheMonotonicClock) {
  struct Case {
    uint64_t expires_in;
    uint64_t advance_us;
    bool usable;
  } cases[] = {
      {30, 0, false},         {0, 0, false},          {31, 0, true},
      {31, 999'999, true},    {31, 1'000'000, false},  // expiry equal to now reads as none
      {3600, 3'569'999'999, true}, {UINT64_MAX, 0, true},  // clamped, not wrapped
  };
  for (const auto& k : cases) {
    auto saved = client_save_session(c(), tokens_for("acct-1", "tok", "rt", k.expires_in));
    ASSERT_TRUE(saved);
    clock_.advance_us(k.advance_us);
    EXPECT_EQ(client_stored_access_token(c()).has_value(), k.usable) << k.expires_in << " +" << k.advance_us;
    // An expired token is kept, only read as none.
    EXPECT_TRUE(c().token.lock()->has_value());
  }
}

TEST_F(ClientState, ForgettingATokenTouchesOnlyThatTokenInThatGeneration) {
  sign_in("acct-1");
  const uint64_t g = events_current_generation(c());
  client_forget_access_token(c(), "at-other", g);
  client_forget_access_token(c(), "at-acct-1", g - 1);
  EXPECT_EQ(client_stored_access_token(c()), "at-acct-1");
  client_forget_access_token(c(), "at-acct-1", g);
  EXPECT_EQ(client_stored_access_token(c()), std::nullopt);
}

TEST_F(ClientState, OwnerChangesClearThePendingStep) {
  auto count = [&] { return c().pending.lock()->clear_count; };
  client_set_owner(c(), "acct-1");
  EXPECT_EQ(count(), 1u);  // set from empty
  c().pending.lock()->step = PendingTotp{"p", "acct-1", SecretBytes("s", 1), mono_us() + 1000};
  client_set_owner(c(), "acct-1");
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(c().pending.lock()->step);
  client_set_owner(c(), "acct-2");
  EXPECT_EQ(count(), 2u);
  EXPECT_FALSE(c().pending.lock()->step);
}

TEST_F(ClientState, RefreshOwnerEntryRows) {
  EXPECT_TRUE(client_refresh_owner_entry(c(), "acct-1"));  // empty slot, no entry
  ASSERT_TRUE(cut_.store->write(kRefreshOwnerEntry, "acct-1"));
  EXPECT_TRUE(client_refresh_owner_entry(c(), "acct-1"));
  EXPECT_EQ(client_refresh_owner_entry(c(), "acct-2").error().kind, "damaged");
  client_set_owner(c(), "acct-3");
  EXPECT_EQ(client_refresh_owner_entry(c(), "acct-1").error().kind, "damaged");
  cut_.store->fail_reads = true;
  EXPECT_EQ(client_refresh_owner_entry(c(), "acct-3").error().kind, "network");
}

TEST_F(ClientState, SavingASessionWritesOwnerThenTokenAndLeavesNeitherWhenTheSecondWriteFails) {
  sign_in("acct-1");
  const uint64_t g = events_current_generation(c());
  cut_.store->failing_writes = {std::string(kRefreshTokenEntry)};
  auto r = client_save_session(c(), tokens_for("acct-2", "at-2", "rt-2"));
  EXPECT_EQ(r.error().kind, "network");
  // No entry pairs the new owner with the old token: both are gone, and memory is as it was.
  EXPECT_EQ(cut_.entry(kRefreshOwnerEntry), std::nullopt);
  EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);
  EXPECT_EQ(client_stored_access_token(c()), "at-acct-1");
  EXPECT_EQ(book_state_text(c()).value(), "acct-1");
  EXPECT_EQ(events_current_generation(c()), g);

  // With no earlier session the same: nothing half-written is left.
  ASSERT_TRUE(client_sign_out_local(c()));
  EXPECT_EQ(client_save_session(c(), tokens_for("acct-2", "at-2", "rt-2")).error().kind, "network");
  EXPECT_EQ(cut_.entry(kRefreshOwnerEntry), std::nullopt);
  EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);

  // The first write failing changes nothing at all.
  cut_.store->failing_writes = {std::string(kRefreshOwnerEntry)};
  EXPECT_EQ(client_save_session(c(), tokens_for("acct-2", "at-2", "rt-2")).error().kind, "network");
  EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);
}

TEST_F(ClientState, SignOutClearsMemoryAndSaysSoWhenTheRefreshTokenStays) {
  sign_in("acct-1");
  *c().book_key.lock() = Key32();
  ASSERT_TRUE(cut_.store->write(kBookVersionEntry, "7"));
  cut_.store->failing_removes = {std::string(kRefreshTokenEntry)};
  auto out = client_sign_out_local(c());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, "network");
  EXPECT_FALSE(c().token.lock()->has_value());
  EXPECT_FALSE(c().owner.lock()->has_value());
  EXPECT_FALSE(c().book_key.lock()->has_value());
  EXPECT_EQ(cut_.entry(kRefreshOwnerEntry), std::nullopt);
  EXPECT_EQ(cut_.entry(kBookVersionEntry), std::nullopt);

  cut_.store->failing_removes.clear();
  EXPECT_TRUE(client_sign_out_local(c()));
  EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);
  EXPECT_FALSE(client_sign_out_if_current(c(), events_current_generation(c()) - 1));
  EXPECT_TRUE(client_sign_out_if_current(c(), events_current_generation(c())));
}

TEST_F(ClientState, SignedInAccountAndStoredSession) {
  EXPECT_EQ(client_signed_in_account(c(), std::nullopt).error().kind, "unauthorized");
  EXPECT_FALSE(client_stored_session_present(c()));
  sign_in("acct-1");
  auto who = client_signed_in_account_3(c()).value();
  EXPECT_EQ(who, (SignedInAccount{c().instance_id, "acct-1", events_current_generation(c())}));
  EXPECT_TRUE(client_signed_in_account_2(c(), "acct-1"));
  EXPECT_EQ(client_signed_in_account(c(), "acct-2").error().kind, "unauthorized");
  EXPECT_TRUE(client_stored_session_present(c()));
  cut_.store->fail_reads = true;
  EXPECT_EQ(client_signed_in_account(c(), std::nullopt).error().kind, "network");
  EXPECT_FALSE(client_stored_session_present(c()));
}

TEST_F(ClientState, AdoptingASignInWithABookKeyNeedsItsContinuity) {
  BookKeyArg key{Key32(), 4};
  key.key.data()[0] = 9;
  {
    auto held = c().session.lock();
    auto r = client_adopt_sign_in(c(), 0, held, tokens_for("acct-1", "a", "r"), key);
    EXPECT_EQ(r.error().kind, "damaged");  // no continuity check supplied: refused, nothing written
    EXPECT_EQ(*held, 0u);
  }
  EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);
  std::vector<int64_t> seen;
  c().book_key_continuity = [&](AccountClient&, std::string_view account, std::span<const uint8_t, 32>, bool strict,
                                int64_t version) -> tl::expected<void, AccountError> {
    EXPECT_EQ(account, "acct-1");
    EXPECT_TRUE(strict);
    seen.push_back(version);
    return {};
  };
  auto held = c().session.lock();
  EXPECT_EQ(client_adopt_sign_in(c(), 5, held, tokens_for("acct-1", "a", "r"), key).error().kind, "unauthorized");
  ASSERT_TRUE(client_adopt_sign_in(c(), 0, held, tokens_for("acct-1", "a", "r"), key));
  EXPECT_EQ(*held, 1u);
  held.unlock();
  EXPECT_EQ(seen, (std::vector<int64_t>{4}));
  EXPECT_EQ(c().book_key.lock()->value().data()[0], 9);
}

TEST_F(ClientState, TemporaryIdentityRefusals) {
  auto bad = [&](std::string id) { return client_use_temporary_identity(c(), id).error().kind; };
  EXPECT_EQ(bad(""), "bad-request");
  EXPECT_EQ(bad(std::string(257, 'x')), "bad-request");

  // Anything of a session left: "busy", and the generation stays.
  struct Row {
    const char* what;
    std::function<void()> arrange;
  } rows[] = {
      {"stored refresh token", [&] { (void)cut_.store->write(kRefreshTokenEntry, "rt"); }},
      {"expired held token",
       [&] { *c().token.lock() = HeldToken{SecretBytes("t", 1), mono_us()}; }},
      {"owner slot", [&] { *c().owner.lock() = "acct-1"; }},
  };
  for (const auto& row : rows) {
    row.arrange();
    const uint64_t g = events_current_generation(c());
    EXPECT_EQ(bad("helper"), "busy") << row.what;
    EXPECT_EQ(events_current_generation(c()), g) << row.what;
    cut_.store->remove(kRefreshTokenEntry);
    c().token.lock()->reset();
    c().owner.lock()->reset();
  }
  cut_.store->fail_reads = true;
  EXPECT_EQ(bad("helper"), "network");
}

TEST_F(ClientState, TemporaryIdentityParksAndEmptiesTheClient) {
  const uint64_t g = events_current_generation(c());
  const uint64_t cleared = c().pending.lock()->clear_count;
  c().qr.lock()->pending = QrSignIn{"a", "b", g, std::nullopt};
  *c().book_key.lock() = Key32();
  *c().presence.lock() = PresenceTicketCache{{1}, 0};
  auto lease = client_use_temporary_identity(c(), std::string(256, 'h'));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->generation, g + 1);
  EXPECT_FALSE(c().qr.lock()->pending);
  EXPECT_FALSE(c().book_key.lock()->has_value());
  EXPECT_FALSE(c().presence.lock()->has_value());
  EXPECT_EQ(c().pending.lock()->clear_count, cleared + 1);
  EXPECT_EQ(client_use_temporary_identity(c(), "x").error().kind, "busy");
  EXPECT_FALSE(client_stored_session_present(c()));
  EXPECT_EQ(client_save_session(c(), tokens_for("acct-1", "a", "r")).error().kind, "busy");
  EXPECT_EQ(run(client_resume_session(c())).error().kind, "busy");

  // Leases of another client, another identity or another generation are refused; it stays parked.
  auto other = *lease;
  for (auto change : std::vector<std::function<void(ClientIdentityLease&)>>{
           [](ClientIdentityLease& l) { l.instance_id[0] = l.instance_id[0] == '0' ? '1' : '0'; },
           [](ClientIdentityLease& l) { l.identity_id = "h"; },
           [](ClientIdentityLease& l) { ++l.generation; }}) {
    auto l = *lease;
    change(l);
    EXPECT_EQ(client_restore_identity(c(), l).error().kind, "unauthorized");
    EXPECT_TRUE(c().temporary.lock()->has_value());
  }
  // A sign-out while parked leaves the marker and does not spoil the lease.
  EXPECT_TRUE(client_sign_out_local(c()));
  EXPECT_TRUE(c().temporary.lock()->has_value());
  ASSERT_TRUE(client_restore_identity(c(), other));
  EXPECT_EQ(client_session_generation(c()).value(), g + 3);
  EXPECT_EQ(client_restore_identity(c(), other).error().kind, "unauthorized");
}

TEST_F(ClientState, EventStreamRecord) {
  const uint64_t g = events_current_generation(c());
  EXPECT_EQ(events_claim_stream(c(), g).value(), g);
  EXPECT_EQ(events_claim_stream(c(), g).value(), std::nullopt);
  events_state_lock(c(), g + 1);
  EXPECT_EQ(events_claim_stream(c(), g).value(), std::nullopt);
  events_state_lock(c(), g);
  EXPECT_EQ(events_claim_stream(c(), g).value(), g);
  EXPECT_EQ(events_claim_stream(c(), g + 1).error().kind, "unauthorized");
  EXPECT_EQ(events_watch_for_owner(c(), book_owner_text(c())).value(), std::nullopt);
  EXPECT_EQ(events_watch_for_owner(c(), "nobody").error().kind, "unauthorized");
}

TEST_F(ClientState, TwoFactorWindow) {
  EXPECT_EQ(mfa_window_open(c(), events_current_generation(c())).error().kind, "unauthorized");
  sign_in("acct-1");
  auto w = mfa_window_open(c(), events_current_generation(c())).value();
  EXPECT_EQ(w.owner, "acct-1");
  EXPECT_TRUE(mfa_check_pending(c(), w));
  clock_.advance_us(kMfaWindowUs - 1);
  EXPECT_TRUE(mfa_check_pending(c(), w));
  clock_.advance_us(1);
  EXPECT_EQ(mfa_check_pending(c(), w).error().kind, "expired");  // exactly at the deadline

  // A second set-up (the counter moved), and a sign-out and sign-in as the same account.
  w = mfa_window_open(c(), events_current_generation(c())).value();
  crypto_pending_clear(*c().pending.lock());
  EXPECT_EQ(mfa_check_pending(c(), w).error().kind, "expired");
  w = mfa_window_open(c(), events_current_generation(c())).value();
  ASSERT_TRUE(client_sign_out_local(c()));
  EXPECT_EQ(mfa_check_pending(c(), w).error().kind, "expired");  // empty owner
  sign_in("acct-1");
  EXPECT_EQ(mfa_check_pending(c(), w).error().kind, "expired");
}

TEST_F(ClientState, PendingStepMatching) {
  PendingSlot slot;
  EXPECT_EQ(mfa_pending_matches(slot, "p", "a").error().kind, "expired");
  crypto_pending_clear(slot);
  EXPECT_EQ(slot.clear_count, 1u);  // counted also when empty
  slot.step = PendingTotp{"p", "a", SecretBytes("sec", 3), mono_us() + 10};
  EXPECT_EQ(mfa_pending_matches(slot, "q", "a").error().kind, "expired");
  EXPECT_TRUE(slot.step);  // a wrong id leaves it for the right one
  EXPECT_EQ(mfa_pending_matches(slot, "p", "a").value().view(), "sec");
  EXPECT_EQ(mfa_pending_matches(slot, "p", "b").error().kind, "expired");
  EXPECT_FALSE(slot.step);  // another account clears it
  EXPECT_EQ(slot.clear_count, 2u);
  slot.step = PendingTotp{"p", "a", SecretBytes("sec", 3), mono_us()};
  EXPECT_EQ(mfa_pending_matches(slot, "p", "a").error().kind, "expired");
  EXPECT_FALSE(slot.step);
}

}  // namespace
}  // namespace quil::account
