// The admission checks and the liveness of one AssistanceState, under a test clock.
#include "quil/host/assistance/admission.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "quil/base/clock.h"

namespace quil::host {
namespace {

using namespace testing;

constexpr uint64_t kSecond = 1'000'000;

std::vector<uint8_t> field_list(std::initializer_list<std::vector<uint8_t>> fields) {
  account::StatementWriter w;
  for (const auto& f : fields) w.bytes(f);
  return w.take();
}

TEST(AssistanceFields, SplitTable) {
  const std::vector<uint8_t> two = field_list({{1, 2}, {}});
  std::vector<uint8_t> spare = two;
  spare.push_back(0);
  std::vector<uint8_t> short_len = {0, 0, 0};
  std::vector<uint8_t> past_end = {0, 0, 0, 9, 1};
  std::vector<uint8_t> big(4097, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t count;
    bool ok;
  };
  const Case cases[] = {
      {"two fields, one empty", two, 2, true}, {"one byte left over", spare, 2, false},
      {"three where two", two, 3, false},       {"one where two", two, 1, false},
      {"empty", {}, 1, false},                  {"length cut short", short_len, 1, false},
      {"length past the end", past_end, 1, false}, {"over 4096 bytes", big, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(assistance_split_fields(c.bytes, c.count).has_value(), c.ok) << c.what;
}

TEST(AssistanceFields, UuidTable) {
  const std::pair<const char*, bool> cases[] = {
      {kAssistanceId, true},
      {"0B6C1D52-3F1E-4C8E-9A47-2F5E8D1C7A10", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"00000000-0000-0000-0000-000000000001", true},
      {"0b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a1", false},
      {"0b6c1d52x3f1e-4c8e-9a47-2f5e8d1c7a10", false},
      {"0b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a1g", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(assistance_is_uuid(text), ok) << text;
}

class AdmissionTest : public ::testing::Test {
protected:
  uint64_t now_s() { return clock_.wall_us() / kSecond; }
  uint64_t now_us() { return clock_.mono_us(); }
  std::shared_ptr<AssistanceState> fresh() { return assistance_state_new(lease_, 77, now_us()); }
  // Signed and started, expiring `ahead` seconds from now.
  std::shared_ptr<AssistanceState> started(uint64_t ahead = 300) {
    auto s = fresh();
    EXPECT_EQ(assistance_receiver_check(*s, receiver_statement(lease_), now_us()), std::nullopt);
    EXPECT_EQ(assistance_start_record(*s, kAssistanceId, discovery_secret(), now_s() + ahead, start_keys(), now_s(),
                                      now_us()),
              std::nullopt);
    return s;
  }
  std::shared_ptr<AssistanceState> claimed(uint64_t ahead = 300) {
    auto s = started(ahead);
    EXPECT_EQ(assistance_claim_record(*s, sample_claim(lease_), now_s(), now_us()), std::nullopt);
    return s;
  }

  TestClock clock_;
  ScopedClock scoped_{clock_};
  Lease lease_ = sample_lease();
};

TEST_F(AdmissionTest, ReceiverStatementTable) {
  struct Case {
    const char* what;
    ReceiverFields f;
    bool ok;
  };
  const Case cases[] = {
      {"https", {}, true},
      {"exactly http://", {.service = "http://"}, true},
      {"https:/", {.service = "https:/"}, false},
      {"address of 2049 bytes", {.service = "https://" + std::string(2041, 'a')}, false},
      {"address of 2048 bytes", {.service = "https://" + std::string(2040, 'a')}, true},
      {"address not UTF-8", {.service = "https://\xff"}, false},
      {"empty thumbprint", {.jkt = ""}, false},
      {"thumbprint with a dot", {.jkt = "a.b"}, false},
      {"thumbprint of 129 bytes", {.jkt = std::string(129, 'a')}, false},
      {"another name", {.name = "DESK-8"}, false},
      {"another platform", {.platform = "linux"}, false},
  };
  for (const auto& c : cases) {
    auto s = fresh();
    EXPECT_EQ(!assistance_receiver_check(*s, receiver_statement(lease_, c.f), now_us()), c.ok) << c.what;
  }
  Lease other = lease_;
  other.authority_nonce[0] ^= 1;
  EXPECT_EQ(assistance_receiver_check(*fresh(), receiver_statement(other), now_us()), "assistance-stale");
  auto label = receiver_statement(lease_);
  label[4] ^= 0x20;  // the label's first letter
  EXPECT_EQ(assistance_receiver_check(*fresh(), label, now_us()), "assistance-stale");
  auto validity = receiver_statement(lease_);
  validity.back() = 0x59;  // 601
  EXPECT_EQ(assistance_receiver_check(*fresh(), validity, now_us()), "assistance-stale");
}

TEST_F(AdmissionTest, FirstReceiverStatementStays) {
  auto s = fresh();
  ASSERT_EQ(assistance_receiver_check(*s, receiver_statement(lease_), now_us()), std::nullopt);
  EXPECT_EQ(assistance_receiver_check(*s, receiver_statement(lease_), now_us()), std::nullopt);
  EXPECT_EQ(assistance_receiver_check(*s, receiver_statement(lease_, {.jkt = "other"}), now_us()),
            "assistance-stale");
}

TEST_F(AdmissionTest, StartRecordTable) {
  auto s = fresh();
  ASSERT_EQ(assistance_receiver_check(*s, receiver_statement(lease_), now_us()), std::nullopt);
  std::vector<TicketKey> many(33);
  for (size_t i = 0; i < many.size(); ++i) many[i].first[0] = static_cast<uint8_t>(i);
  const auto dup = std::vector<TicketKey>{start_keys()[0], start_keys()[0]};
  struct Case {
    const char* what;
    std::string id;
    std::array<uint8_t, 32> secret;
    uint64_t expires_at;
    std::vector<TicketKey> keys;
  };
  const Case bad[] = {
      {"expires now", kAssistanceId, discovery_secret(), now_s(), start_keys()},
      {"negative expiry", kAssistanceId, discovery_secret(), UINT64_MAX, start_keys()},
      {"upper-case id", "0B6C1D52-3F1E-4C8E-9A47-2F5E8D1C7A10", discovery_secret(), now_s() + 60, start_keys()},
      {"no keys", kAssistanceId, discovery_secret(), now_s() + 60, {}},
      {"33 keys", kAssistanceId, discovery_secret(), now_s() + 60, many},
      {"two keys of one id", kAssistanceId, discovery_secret(), now_s() + 60, dup},
      {"another secret", kAssistanceId, filled(1), now_s() + 60, start_keys()},
  };
  for (const auto& c : bad)
    EXPECT_EQ(assistance_start_record(*s, c.id, c.secret, c.expires_at, c.keys, now_s(), now_us()),
              "assistance-stale")
        << c.what;
  EXPECT_EQ(assistance_current_id(*s), std::nullopt);
  EXPECT_EQ(assistance_gate_state_locked(*s), 6);
  EXPECT_EQ(assistance_start_record(*s, kAssistanceId, discovery_secret(), now_s() + 60, start_keys(), now_s(),
                                    now_us()),
            std::nullopt);
  EXPECT_EQ(assistance_start_record(*s, kAssistanceId, discovery_secret(), now_s() + 60, start_keys(), now_s(),
                                    now_us()),
            "assistance-stale");
  EXPECT_EQ(assistance_current_id(*s), kAssistanceId);
  EXPECT_EQ(assistance_gate_state_locked(*s), 0);
}

TEST_F(AdmissionTest, ExpiryInstantIsAtMostSixHundredSeconds) {
  for (const auto& [ahead, cut] : {std::pair<uint64_t, uint64_t>{1000, 600}, {60, 60}}) {
    auto s = started(ahead);
    EXPECT_EQ(s->expiry_us, now_us() + cut * kSecond) << ahead;
  }
}

TEST_F(AdmissionTest, ClaimTable) {
  struct Case {
    const char* what;
    void (*change)(Claim&);
  };
  const Case bad[] = {
      {"e-mail of 65 bytes", [](Claim& c) { c.helper_email.assign(65, 'e'); }},
      {"empty e-mail", [](Claim& c) { c.helper_email.clear(); }},
      {"device name of 513 bytes", [](Claim& c) { c.helper_device_name.assign(513, 'd'); }},
      {"upper-case claim id", [](Claim& c) { c.claim_id = "5D2E9C41-7A3B-4F10-8E6D-1C9B2A7F3E55"; }},
      {"nil claim id", [](Claim& c) { c.claim_id = "00000000-0000-0000-0000-000000000000"; }},
      {"another assistance", [](Claim& c) { c.id = "1b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a10"; }},
      {"another nonce", [](Claim& c) { c.authority_nonce[3] ^= 1; }},
      {"another host key", [](Claim& c) { c.host_key[3] ^= 1; }},
      {"jkt of 129 bytes", [](Claim& c) { c.helper_jkt.assign(129, 'j'); }},
      {"account not a UUID", [](Claim& c) { c.helper_account = "ann"; }},
  };
  for (const auto& c : bad) {
    auto s = started();
    Claim claim = sample_claim(lease_);
    c.change(claim);
    EXPECT_EQ(assistance_claim_record(*s, claim, now_s(), now_us()), "assistance-stale") << c.what;
    EXPECT_EQ(assistance_gate_state_locked(*s), 0) << c.what;
  }
  auto s = started();
  Claim empty_device = sample_claim(lease_);
  empty_device.helper_device_name.clear();
  EXPECT_EQ(assistance_claim_record(*s, empty_device, now_s(), now_us()), std::nullopt);
  EXPECT_EQ(assistance_claim_record(*s, empty_device, now_s(), now_us()), std::nullopt);
  EXPECT_EQ(assistance_claim_record(*s, sample_claim(lease_), now_s(), now_us()), "assistance-claimed");
  EXPECT_EQ(assistance_helper_email(*s), "helper@example.org");
  EXPECT_EQ(assistance_claim_record(*fresh(), sample_claim(lease_), now_s(), now_us()), "assistance-stale");
}

TEST_F(AdmissionTest, AdmissionTimesAndKeys) {
  const uint64_t expires = now_s() + 300;
  const int64_t now = static_cast<int64_t>(now_s());
  struct Case {
    const char* what;
    int64_t approved_at;
    bool ok;
  };
  const Case cases[] = {
      {"now", now, true},          {"now + 30", now + 30, true},  {"now + 31", now + 31, false},
      {"0", 0, false},             {"equal to expires_at", static_cast<int64_t>(expires), false},
  };
  for (const auto& c : cases) {
    auto s = claimed(300);
    auto r = assistance_check_admission(*s, admission_receipt(lease_, sample_claim(lease_), expires, c.approved_at),
                                        now_s(), now_us());
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(r->approved_at, static_cast<uint64_t>(c.approved_at));
    }
  }
  auto s = claimed(300);
  auto good = admission_receipt(lease_, sample_claim(lease_), expires, now);
  for (size_t n : {63u, 65u}) {
    Receipt r = good;
    r.signature.resize(n);
    EXPECT_FALSE(assistance_check_admission(*s, r, now_s(), now_us())) << n;
  }
  Receipt wrong_expiry = admission_receipt(lease_, sample_claim(lease_), expires + 1, now);
  EXPECT_FALSE(assistance_check_admission(*s, wrong_expiry, now_s(), now_us()));
  Receipt flipped = good;
  flipped.signature[10] ^= 1;
  EXPECT_FALSE(assistance_check_admission(*s, flipped, now_s(), now_us()));

  // A listed key that signs correctly but whose id is not its digest's first 8 bytes.
  std::array<uint8_t, 32> seed{};
  seed.fill(0x71);
  const auto odd = account_server::ticket_signer_from_seed(seed, {1, 2, 3, 4, 5, 6, 7, 8});
  auto t = fresh();
  ASSERT_EQ(assistance_receiver_check(*t, receiver_statement(lease_), now_us()), std::nullopt);
  ASSERT_EQ(assistance_start_record(*t, kAssistanceId, discovery_secret(), expires, {odd.ticket_key()}, now_s(),
                                    now_us()),
            std::nullopt);
  ASSERT_EQ(assistance_claim_record(*t, sample_claim(lease_), now_s(), now_us()), std::nullopt);
  EXPECT_FALSE(assistance_check_admission(*t, admission_receipt(lease_, sample_claim(lease_), expires, now, odd),
                                          now_s(), now_us()));
}

TEST_F(AdmissionTest, HelperIsVerifiedThenAdmittedOnlyByItsTicket) {
  auto s = claimed();
  const auto request = helper_request(now_s());
  EXPECT_TRUE(assistance_helper_verified(*s, request, "", now_s(), now_us()));
  EXPECT_FALSE(assistance_helper_verified(*s, helper_request(now_s(), "other@example.org"), "", now_s(), now_us()));
  EXPECT_FALSE(assistance_helper_verified(*s, helper_request(now_s(), "helper@example.org", /*agent=*/true), "",
                                          now_s(), now_us()));
  RequestInfo password = request;
  password.password_login = 1;
  EXPECT_FALSE(assistance_helper_verified(*s, password, "", now_s(), now_us()));
  // Dialled number 0: the host's id text counts.
  const auto undialled = helper_request(now_s(), "helper@example.org", false, 0);
  const std::pair<const char*, bool> ids[] = {
      {"123456789", true}, {"+123456789", true}, {"-123456789", false}, {"+", false},
      {"", false},         {"12345678a", false}, {"99999999999999999999999", false}};
  for (const auto& [id, ok] : ids) EXPECT_EQ(assistance_helper_verified(*s, undialled, id, now_s(), now_us()), ok) << id;

  EXPECT_FALSE(assistance_admit_incoming(*s, request, "", now_s(), now_us()));  // not ready yet
  auto admission = assistance_check_admission(
      *s, admission_receipt(lease_, sample_claim(lease_), s->expires_at, static_cast<int64_t>(now_s())), now_s(),
      now_us());
  ASSERT_TRUE(admission);
  EXPECT_EQ(assistance_gate_ready(*s, *admission), std::nullopt);
  EXPECT_FALSE(assistance_helper_verified(*s, request, "", now_s(), now_us()));  // Ready, no longer Claimed
  EXPECT_TRUE(assistance_admit_incoming(*s, request, "", now_s(), now_us()));
  EXPECT_FALSE(assistance_admit_incoming(*s, request, "", now_s(), now_us()));
  EXPECT_EQ(assistance_gate_state_locked(*s), 3);
}

TEST_F(AdmissionTest, HeartbeatsKeepItLive) {
  auto s = fresh();
  const uint64_t step = 5'900'000;
  for (int i = 0; i < 20; ++i) {
    clock_.advance_us(step);
    ASSERT_TRUE(assistance_heartbeat_check(*s, now_us())) << i;
    ASSERT_EQ(assistance_heartbeat(*s, lease_, lease_.pipe_generation, 78, now_us()), std::nullopt) << i;
  }
  EXPECT_EQ(s->indicator_window, 78u);
  // Another client pid or another connection changes nothing.
  Lease other = lease_;
  other.client_pid += 1;
  EXPECT_EQ(assistance_heartbeat(*s, other, lease_.pipe_generation, 79, now_us()), "assistance-stale");
  EXPECT_EQ(assistance_heartbeat(*s, lease_, lease_.pipe_generation + 1, 79, now_us()), "assistance-stale");
  clock_.advance_us(6 * kSecond);
  EXPECT_FALSE(assistance_heartbeat_check(*s, now_us()));
  EXPECT_EQ(assistance_heartbeat(*s, lease_, lease_.pipe_generation, 78, now_us()), "assistance-expired");
  EXPECT_EQ(assistance_heartbeat(*s, lease_, lease_.pipe_generation, 78, now_us()), "assistance-stale");
  EXPECT_EQ(assistance_receiver_check(*s, receiver_statement(lease_), now_us()), "assistance-stale");
}

TEST_F(AdmissionTest, ExpiryEndsItBeforeAdmissionOnly) {
  auto live_after = [&](bool admit) {
    auto s = claimed(1000);
    if (admit) {
      auto a = assistance_check_admission(
          *s, admission_receipt(lease_, sample_claim(lease_), s->expires_at, static_cast<int64_t>(now_s())), now_s(),
          now_us());
      EXPECT_TRUE(a && !assistance_gate_ready(*s, *a));
      EXPECT_TRUE(assistance_admit_incoming(*s, helper_request(now_s()), "", now_s(), now_us()));
    }
    const uint64_t start = now_us();
    while (now_us() - start < 600 * kSecond) {
      EXPECT_TRUE(assistance_heartbeat_check(*s, now_us()));
      clock_.advance_us(5 * kSecond);
      assistance_heartbeat(*s, lease_, lease_.pipe_generation, 77, now_us());
    }
    return assistance_heartbeat_check(*s, now_us());
  };
  EXPECT_FALSE(live_after(false));
  EXPECT_TRUE(live_after(true));
}

TEST_F(AdmissionTest, ClosingEndsEverything) {
  auto s = claimed();
  assistance_close_gate(*s);
  assistance_close_gate(*s);
  EXPECT_FALSE(assistance_heartbeat_check(*s, now_us()));
  EXPECT_EQ(assistance_gate_state_locked(*s), 4);
  EXPECT_EQ(assistance_claim_record(*s, sample_claim(lease_), now_s(), now_us()), "assistance-stale");
  EXPECT_FALSE(assistance_helper_verified(*s, helper_request(now_s()), "", now_s(), now_us()));
}

}  // namespace
}  // namespace quil::host
