// The new device's start of a QR sign-in against the stand-in: what is stored, sent and shown, and
// what a replaced, late or failed attempt leaves behind.
#include <thread>

#include <gtest/gtest.h>

#include "quil/account/qr.h"
#include "quil/account_server/qr_desk.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "stand_in.h"

namespace quil::account::test {
namespace {

class QrStart : public StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    auto c = client_create(base(), std::make_unique<MemorySecretStore>(), "1.0.59", settings());
    ASSERT_TRUE(c) << c.error();
    client_ = *c;
  }
  void TearDown() override {
    client_.reset();  // its kept connections closed before the server stops
    StandIn::TearDown();
  }
  AccountClient& c() { return *client_; }
  tl::expected<qr::Display, AccountError> start(std::string request) {
    return run(qr_sign_in_start(c(), std::move(request)));
  }
  std::optional<QrSignIn> slot() { return c().qr.lock()->pending; }
  std::string deleted_path(const std::string& challenge) { return "/v1/auth/qr/" + challenge; }
  std::shared_ptr<AccountClient> client_;
};

const std::string kRequest = "0f8b7c1e-4a52-4f0e-9a53-2a7de3b1c9d4";

TEST_F(QrStart, RequestLengthIsCheckedBeforeAnythingIsStoredOrSent) {
  for (size_t n : {size_t{15}, size_t{129}}) {
    auto r = start(std::string(n, 'r'));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind, "bad-request") << n;
    EXPECT_FALSE(slot()) << n;
  }
  EXPECT_EQ(server_->count("/v1/auth/qr/capabilities"), 0u);
  EXPECT_EQ(server_->count("/v1/auth/qr"), 0u);
  for (size_t n : {size_t{16}, size_t{128}}) {
    auto r = start(std::string(n, 'r'));
    ASSERT_TRUE(r) << n << ": " << r.error().kind;
    EXPECT_EQ(r->request, std::string(n, 'r'));
  }
}

TEST_F(QrStart, BookBindingPayloadHasEightMembersInTheQrOrder) {
  TestClock clock;
  clock.set_wall_us(system_wall_us());  // proofs carry the wall time the server checks
  ScopedClock scoped(clock);
  auto shown = start(kRequest);
  ASSERT_TRUE(shown) << shown.error().kind;
  const auto record = slot();
  ASSERT_TRUE(record && record->server_id);
  const QrFlow* flow = qr_flow(*record);
  ASSERT_TRUE(flow && flow->book_key);
  const std::string challenge = *record->server_id;
  const std::string wrap = base64_encode(device_wrap_public_key(*c().api.identity));
  const std::string expected = R"({"kind":"quil-account-book-qr-v1","origin":")" + base() + R"(","challenge":")" +
                               challenge + R"(","scan_token":")";
  ASSERT_EQ(shown->payload.substr(0, expected.size()), expected);
  const std::string tail = R"(","secret":")" + crypto_hex_encode(flow->book_key->span()) +
                           R"(","target_wrap_key":")" + wrap + R"(","generation":")" + record->second_id +
                           R"(","expires_at":")" + shown->expires_at + R"("})";
  EXPECT_EQ(shown->payload.substr(shown->payload.size() - tail.size()), tail);
  EXPECT_EQ(wrap.size(), 44u);
  EXPECT_EQ(record->second_id.size(), 64u);
  // The scanning side reads it back; the scan hash the record keeps is that of the token shown.
  auto parsed = qr_parse_payload(base(), shown->payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(flow->scan_hash, crypto_sha256(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(parsed->scan_token.data()), parsed->scan_token.size())));
  EXPECT_EQ(flow->expires_at, shown->expires_at);
  // The clock did not move: the safe deadline is exactly 60 s of wall time after the start.
  EXPECT_EQ(shown->safe_deadline_ms, static_cast<int64_t>(clock.wall_us() / 1000 + 60'000));
  EXPECT_EQ(server_->qr().state(challenge), "pending");
}

TEST_F(QrStart, WithoutBookBindingFourMembersAndNoSecretKept) {
  server_->qr().set_offer({.login_v1 = true, .book_binding_v1 = false, .ttl_seconds = 60});
  auto shown = start(kRequest);
  ASSERT_TRUE(shown) << shown.error().kind;
  const auto record = slot();
  ASSERT_TRUE(record && record->server_id);
  EXPECT_FALSE(qr_flow(*record)->book_key);
  auto parsed = qr_parse_payload(base(), shown->payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(shown->payload, R"({"kind":"quil-account-qr-v1","origin":")" + base() + R"(","challenge":")" +
                                *record->server_id + R"(","scan_token":")" + parsed->scan_token + R"("})");
}

TEST_F(QrStart, ASecondStartCancelsTheFirstOnTheServer) {
  ASSERT_TRUE(start(kRequest));
  const std::string first = server_->qr().last_challenge();
  auto second = start("another-request-of-36-characters-xx");
  ASSERT_TRUE(second);
  EXPECT_EQ(server_->count(deleted_path(first)), 1u);
  EXPECT_EQ(server_->qr().state(first), "cancelled");
  EXPECT_EQ(qr_pending_snapshot(c(), kRequest).error().kind, "expired");
  EXPECT_TRUE(qr_pending_snapshot(c(), "another-request-of-36-characters-xx"));

  // A finished record is replaced without a word to the server.
  {
    auto s = c().qr.lock();
    qr_flow(*s->pending)->finished = true;
  }
  const std::string second_challenge = server_->qr().last_challenge();
  ASSERT_TRUE(start(kRequest));
  EXPECT_EQ(server_->count(deleted_path(second_challenge)), 0u);
}

TEST_F(QrStart, AReplyAfterTheDeadlineIsCancelledWithItsChallenge) {
  TestClock clock;
  clock.set_wall_us(system_wall_us());  // proofs carry the wall time the server checks
  ScopedClock scoped(clock);
  // The start request is held at the server until the test clock has passed the attempt's 60 s.
  server_->set_fault("/v1/auth/qr", {.delay = std::chrono::milliseconds(300), .then_serve = true});
  std::optional<tl::expected<qr::Display, AccountError>> shown;
  std::thread t([&] { shown = start(kRequest); });
  for (int i = 0; i < 2000 && server_->count("/v1/auth/qr") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock.set_mono_us(clock.mono_us() + 60'000'000);  // the wall clock stays for the proofs
  t.join();
  ASSERT_TRUE(shown && !*shown);
  EXPECT_EQ(shown->error().kind, "expired");
  const std::string challenge = server_->qr().last_challenge();
  EXPECT_EQ(server_->count(deleted_path(challenge)), 1u);
  EXPECT_EQ(server_->qr().state(challenge), "cancelled");
  EXPECT_FALSE(slot());
}

TEST_F(QrStart, FailedRequestsEmptyTheSlotAndPassTheirErrorOn) {
  struct Case {
    std::string path;
    account_server::Fault fault;
    std::string kind;
  };
  const Case cases[] = {
      {"/v1/auth/qr/capabilities", {.status = 503}, "network"},
      {"/v1/auth/qr/capabilities", {.status = 200, .body = R"({"login_v1":true})"}, "network"},
      {"/v1/auth/qr", {.status = 429, .body = R"({"type":"rate-limited"})"}, "rate-limited"},
      {"/v1/auth/qr", {.status = 200, .body = R"({"challenge":"c"})"}, "network"},
  };
  for (const auto& k : cases) {
    server_->clear_faults();
    server_->set_fault(k.path, k.fault);
    auto r = start(kRequest);
    ASSERT_FALSE(r) << k.path << " " << k.fault.body;
    EXPECT_EQ(r.error().kind, k.kind) << k.path << " " << k.fault.body;
    EXPECT_FALSE(slot()) << k.path << " " << k.fault.body;
  }
}

TEST_F(QrStart, SnapshotsAndSessionMatch) {
  TestClock clock;
  clock.set_wall_us(system_wall_us());  // proofs carry the wall time the server checks
  ScopedClock scoped(clock);
  // Stored but not yet registered (no challenge): no snapshot.
  QrSignIn bare{kRequest, std::string(64, 'a'), events_current_generation(c())};
  bare.flow = std::make_shared<QrFlow>();
  c().qr.lock()->pending = bare;
  EXPECT_EQ(qr_pending_snapshot(c(), kRequest).error().kind, "expired");
  EXPECT_TRUE(qr_session_matches(c(), kRequest, bare.second_id, bare.generation));
  EXPECT_FALSE(qr_session_matches(c(), kRequest, bare.second_id, bare.generation + 1));
  EXPECT_FALSE(qr_session_matches(c(), kRequest, std::string(64, 'b'), bare.generation));

  ASSERT_TRUE(start(kRequest));
  // Past its deadline the snapshot is still given (the finish looks at the deadline itself); the copy
  // shares the adopted flag but not the secret's storage.
  clock.set_mono_us(clock.mono_us() + 61'000'000);
  auto snap = qr_pending_snapshot(c(), kRequest);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->finished, slot()->finished);
  EXPECT_NE(snap->flow, slot()->flow);
  EXPECT_EQ(qr_pending_snapshot(c(), "some-other-request-0000").error().kind, "expired");
  qr_flow(*c().qr.lock()->pending)->finished = true;
  EXPECT_EQ(qr_pending_snapshot(c(), kRequest).error().kind, "expired");
}

TEST_F(QrStart, ForgettingAPreviewNeedsItsExactKey) {
  qr_store_approval(c(), QrApproval{std::string(64, 'a'), "req", "scan", "preview", std::nullopt, 1});
  qr_forget_preview(c(), std::string(63, 'a'));
  EXPECT_TRUE(qr_pending_approval(c(), std::string(64, 'a')));
  qr_forget_preview(c(), std::string(64, 'a'));
  EXPECT_FALSE(qr_pending_approval(c(), std::string(64, 'a')));
}

}  // namespace
}  // namespace quil::account::test
