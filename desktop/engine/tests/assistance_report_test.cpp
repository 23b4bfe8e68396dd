// The person's report of a remote-help helper: the draft fixed at the first attempt (the categories,
// the 2000-byte limit, a different second attempt locked, the same input sending the same body), the
// command's lookup of the assistance, and the upload against the account server stand-in: sent once,
// its window read from the status, a report after the window refused for good.
#include <sodium.h>

#include <gtest/gtest.h>

#include "assistance_fixture.h"
#include "quil/account/assistance_calls.h"
#include "quil/desktop/engine/assistance_report.h"
#include "stand_in.h"

namespace quil::desktop::test {
namespace {

using account::test::run;

struct Draft : ::testing::Test, AssistanceFixture {
  std::optional<std::string> outcome(AssistanceRecord& r, std::optional<std::string> claimed, size_t details) {
    auto d = assistance_report_prepare(r, claimed, std::string(details, 'x'));
    if (!d) return d.error();
    return std::nullopt;
  }
  static bool nothing_stored(AssistanceRecord& r) {
    return !r.report_draft.with([](auto& d) { return d != nullptr; }) &&
           !r.report_input.with([](auto& i) { return i.has_value(); });
  }
};

TEST_F(Draft, FirstAttemptsByCategoryAndLength) {
  struct Case {
    std::optional<std::string> claimed;
    size_t details;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"bank", 10, {}},       {"government", 10, {}}, {"police", 10, {}},    {"operator", 10, {}},
      {"support", 10, {}},    {"other", 10, {}},      {std::nullopt, 0, {}}, {"Bank", 10, "invalid-report"},
      {"", 10, "invalid-report"}, {"bank ", 10, "invalid-report"}, {"bank", 2000, {}}, {"bank", 2001, "bad-request"},
  };
  for (const Case& c : cases) {
    auto r = claimed_record("a1");
    EXPECT_EQ(outcome(*r, c.claimed, c.details), c.error) << c.claimed.value_or("(none)") << " " << c.details;
    EXPECT_EQ(nothing_stored(*r), c.error.has_value());
  }
  auto unclaimed = record("a2");
  EXPECT_EQ(outcome(*unclaimed, "bank", 1), "assistance-not-claimed");
}

TEST_F(Draft, SecondAttemptMustBeTheSameReportAndSendsTheSameDraft) {
  auto r = claimed_record("a1");
  auto first = assistance_report_prepare(*r, std::nullopt, "asked for my bank password");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->draft.category, 6u);
  EXPECT_EQ((*first)->draft.claim_id, "c1");
  auto again = assistance_report_prepare(*r, std::nullopt, "asked for my bank password");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // the same report id, the same body
  for (auto [claimed, details] : {std::pair<std::optional<std::string>, std::string>{"bank", "asked for my bank password"},
                                  {std::nullopt, "asked for my bank password!"}}) {
    auto locked = assistance_report_prepare(*r, claimed, details);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "report-draft-locked");
  }
  json::Value v = assistance_state_json(*r, std::nullopt);
  EXPECT_EQ(json::compact_text(*v.find("report_draft")),
            R"({"claimed":null,"details":"asked for my bank password"})");
  EXPECT_TRUE(v.find("report_pending")->as_bool());
}

TEST_F(Draft, CommandFindsTheCurrentOrArchivedAssistanceAndAnExpiredWindowCloses) {
  auto archived = claimed_record("a1");
  engine.assistance_archive.with([&](auto& list) { list.push_back(archived); });
  make_current(claimed_record("a2"));
  EXPECT_EQ(assistance_report(*assist, "pill", "a1", "bank", "x").error(), "assistance-window-refused");
  EXPECT_EQ(assistance_report(*assist, "main", "a3", "bank", "x").error(), "assistance-not-found");

  auto sent = assistance_report(*assist, "main", "a1", "police", "x");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->find("stored")->as_bool());
  EXPECT_EQ(sent->find("report_id")->as_string(), archived->report_draft.with([](auto& d) { return d->draft.report_id; }));
  EXPECT_TRUE(archived->report_sent.load());
  json::Value v = assistance_state_json(*archived, std::nullopt);
  EXPECT_FALSE(v.find("report_available")->as_bool());
  EXPECT_FALSE(v.find("report_pending")->as_bool());
  EXPECT_TRUE(v.find("report_draft")->is_null());

  server->fail_report = "expired";
  auto late = assistance_report(*assist, "main", "a2", "bank", "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "expired");
  auto current = assistance_owner_get(engine);
  EXPECT_EQ(current->report_deadline.load(), 1u);
  EXPECT_FALSE(assistance_state_json(*current, std::nullopt).find("report_available")->as_bool());
}

// ---- against the stand-in

struct ReportAtServer : account::test::StandIn {
  std::shared_ptr<AssistanceServer> real = assistance_server_real();

  // A receiver published at the stand-in, with a helper's claim installed.
  std::shared_ptr<AssistanceRecord> claimed_at_server() {
    std::array<uint8_t, 32> nonce{}, host_key{};
    randombytes_buf(nonce.data(), nonce.size());
    std::array<uint8_t, 64> sk{};
    crypto_sign_keypair(host_key.data(), sk.data());
    auto st = account::assistance_receiver_proof(base(), "1.0.59", nonce, host_key, "desk-7", "windows", settings());
    EXPECT_TRUE(st);
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, st->statement.data(), st->statement.size(), sk.data());
    auto signed_state = account::assistance_check_signed_record(std::move(*st), sig);
    EXPECT_TRUE(signed_state);
    auto receiver = std::make_shared<account::ReceiverAssistance>(std::move(*signed_state));
    auto created = run(account::assistance_api_create(receiver));
    EXPECT_TRUE(created) << created.error().kind;
    auto r = std::make_shared<AssistanceRecord>(
        std::string(64, 'a'), receiver, host_key,
        AssistanceCreated{created->id, created->code, static_cast<uint64_t>(created->expires_at)},
        std::filesystem::path(), std::vector<NetworkKey>{});
    auto claim = server_->assistance().claim(created->id);
    EXPECT_TRUE(claim);
    r->guest_claim.with([&](auto& c) { c = json::from_text<host::Claim>(*claim).value(); });
    return r;
  }
  std::string report_path(const AssistanceRecord& r) const { return "/v1/assistance/" + r.id + "/report"; }
};

TEST_F(ReportAtServer, SentOnceWithItsWindowFromTheStatusAndADifferentSecondIsLocked) {
  auto r = claimed_at_server();
  const auto until = real->report_until(r->receiver);
  ASSERT_TRUE(until);
  EXPECT_GT(*until, r->expires_at);

  auto sent = assistance_report_upload(*real, *r, "bank", "said they were from my bank");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_GT(sent->find("stored_at")->as_u64(), 0u);
  EXPECT_TRUE(r->report_sent.load());
  auto stored = server_->assistance().reports(r->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].report_id, sent->find("report_id")->as_string());
  EXPECT_EQ(stored[0].claimed, "bank");
  EXPECT_EQ(stored[0].details, "said they were from my bank");

  auto other = assistance_report_upload(*real, *r, "police", "said they were from my bank");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "report-draft-locked");
  EXPECT_EQ(server_->count(report_path(*r)), 1u);  // nothing went out for it

  // A retry of the same report sends the same body: the server acknowledges the one report again.
  auto retry = assistance_report_upload(*real, *r, "bank", "said they were from my bank");
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->find("report_id")->as_string(), sent->find("report_id")->as_string());
  EXPECT_EQ(server_->assistance().reports(r->id).size(), 1u);
}

TEST_F(ReportAtServer, ReportAfterItsWindowIsRefusedAndTheAssistanceIsNoLongerReportable) {
  auto r = claimed_at_server();
  const auto until = real->report_until(r->receiver);
  ASSERT_TRUE(until);
  // Both clocks a second past the window (the proofs carry the client's time).
  const int64_t offset = static_cast<int64_t>(*until) - static_cast<int64_t>(wall_us() / 1'000'000) + 1;
  server_->set_clock_offset(offset);
  TestClock clock(mono_us(), wall_us() + static_cast<uint64_t>(offset) * 1'000'000);
  ScopedClock moved(clock);
  auto late = assistance_report_upload(*real, *r, std::nullopt, "too late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "expired");
  EXPECT_EQ(r->report_deadline.load(), 1u);
  EXPECT_FALSE(assistance_report_available(*r));
  EXPECT_TRUE(server_->assistance().reports(r->id).empty());
}

}  // namespace
}  // namespace quil::desktop::test
