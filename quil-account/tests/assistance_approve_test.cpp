// The receiving computer's approval of a helper's claim against the stand-in: the cancelled mark
// read before and after the approval, the key list's checks, and the admission signed by the
// stand-in's network key checked end to end.
#include <sodium.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "quil/account/account_context.h"
#include "quil/account/assistance_calls.h"
#include "quil/base/clock.h"
#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "stand_in.h"

namespace quil::account {
namespace {

using test::run;

std::string kid_of(const std::array<uint8_t, 32>& pk) {
  const auto d = sha256(pk);
  return hex_encode(std::span<const uint8_t>(d.data(), 8));
}

std::string key_list(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string s = R"({"keys":[)";
  for (size_t i = 0; i < keys.size(); ++i)
    s += (i ? "," : "") + std::string(R"({"kid":")") + keys[i].first + R"(","public_key":")" + keys[i].second + "\"}";
  return s + "]}";
}

std::pair<std::string, std::string> random_key() {
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  return {kid_of(pk), base64_encode(pk)};
}

class Approve : public test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    std::array<uint8_t, 32> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    std::array<uint8_t, 64> sk;
    crypto_sign_keypair(host_key_.data(), sk.data());
    auto st = assistance_receiver_proof(base(), "1.0.59", nonce, host_key_, "desk-7", "windows", settings());
    ASSERT_TRUE(st);
    std::array<uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, st->statement.data(), st->statement.size(), sk.data());
    auto signed_state = assistance_check_signed_record(std::move(*st), sig);
    ASSERT_TRUE(signed_state);
    st_ = std::make_shared<ReceiverAssistance>(std::move(*signed_state));
    auto created = run(assistance_api_create(st_));
    ASSERT_TRUE(created) << created.error().kind;
    auto claim = server_->assistance().claim(st_->held->id, "acct-1");  // the helper of the readiness tests
    ASSERT_TRUE(claim);
    claim_ = json::from_text<HeldClaim>(*claim).value();
  }
  void TearDown() override {
    st_.reset();  // its kept-alive connections, which the server's stop would wait out
    StandIn::TearDown();
  }
  std::string approve_path() const { return "/v1/assistance/" + st_->held->id + "/approve"; }
  std::string outcome() {
    auto r = run(assistance_approve(st_, claim_));
    return r ? "ok" : r.error().kind;
  }
  std::string real_key_b64() const { return base64_encode(server_->assistance().public_key()); }

  std::array<uint8_t, 32> host_key_{};
  std::shared_ptr<ReceiverAssistance> st_;
  HeldClaim claim_;
};

TEST_F(Approve, SignedAdmissionChecksAndTheHelperMayComeOnceReady) {
  auto admission = run(assistance_approve(st_, claim_));
  ASSERT_TRUE(admission) << admission.error().kind;
  EXPECT_EQ(admission->claim, claim_);
  EXPECT_EQ(hex_encode(admission->key_id), server_->assistance().key_id());
  EXPECT_EQ(admission->expires_at, st_->held->expires_at);
  auto ready = run(assistance_api_ready(st_, claim_));
  EXPECT_TRUE(ready) << ready.error().kind;
}

TEST_F(Approve, ClaimOfAnotherAssistanceOrNoneHeld) {
  HeldClaim other = claim_;
  other.host_key[0] ^= 1;
  auto r = run(assistance_approve(st_, other));
  EXPECT_EQ(r.error().kind, "damaged");
  const std::string path = approve_path();
  st_->held.reset();
  r = run(assistance_approve(st_, claim_));
  EXPECT_EQ(r.error().kind, "not-found");
  EXPECT_EQ(server_->count(path), 0u);
}

TEST_F(Approve, CancelledBeforeSendsNothing) {
  st_->cancelled->store(true);
  EXPECT_EQ(outcome(), "expired");
  EXPECT_EQ(server_->count(approve_path()), 0u);
}

// The cancellation lands while the approval is on its way: the server answers late, and the mark
// is set as soon as it has the request. The key list is then never fetched.
asio::awaitable<void> cancel_when_sent(account_server::AccountServer* server, std::string path,
                                       std::shared_ptr<ReceiverAssistance> st) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 400 && server->count(path) == 0; ++i) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  st->cancelled->store(true);
}

TEST_F(Approve, CancelledDuringThePost) {
  // A reply that reads as an admission, held back until the mark is surely set.
  AdmissionWire fake{claim_.id, "", claim_.claim_id, "", "", "", "", "", "", 1, 1, "", {}};
  server_->set_fault(approve_path(), {.status = 200, .body = json::to_text(fake), .delay = std::chrono::milliseconds(500)});
  asio::io_context io;
  std::optional<tl::expected<VerifiedAdmission, AccountError>> out;
  asio::co_spawn(io, test::store_into(assistance_approve(st_, claim_), &out), asio::detached);
  asio::co_spawn(io, cancel_when_sent(server_.get(), approve_path(), st_), asio::detached);
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().kind, "expired");
  EXPECT_EQ(server_->count("/v1/network/keys"), 0u);
}

TEST_F(Approve, KeyLists) {
  const std::string kid = server_->assistance().key_id();
  std::vector<std::pair<std::string, std::string>> thirty_one;
  for (int i = 0; i < 31; ++i) thirty_one.push_back(random_key());
  auto with_real = [&](std::vector<std::pair<std::string, std::string>> keys) {
    keys.push_back({kid, real_key_b64()});
    return keys;
  };
  std::string upper = kid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto thirty_three = with_real(thirty_one);
  thirty_three.push_back(random_key());
  struct Case {
    const char* name;
    std::string body;
    const char* kind;
  } cases[] = {
      {"32 keys, the signing one last", key_list(with_real(thirty_one)), "ok"},
      {"no keys", key_list({}), "damaged"},
      {"no keys member", "{}", "damaged"},
      {"33 keys", key_list(thirty_three), "damaged"},
      {"kid in upper case", key_list({{upper, real_key_b64()}}), "damaged"},
      {"kid not the key's digest", key_list({{kid_of({}), real_key_b64()}}), "damaged"},
      {"key of 31 bytes", key_list({{kid, base64_encode(std::vector<uint8_t>(31, 1))}}), "damaged"},
      {"the signing key unknown", key_list({random_key()}), "damaged"},
      {"not a key list", "[", "network"},
  };
  for (const auto& c : cases) {
    // A kid of digits only (about one key in 1,850) has no upper case: that row would list the right kid.
    if (upper == kid && std::string_view(c.name) == "kid in upper case") continue;
    server_->set_fault("/v1/network/keys", {.status = 200, .body = c.body});
    const uint64_t before = server_->count(approve_path());
    EXPECT_EQ(outcome(), c.kind) << c.name;
    EXPECT_EQ(server_->count(approve_path()), before + 1) << c.name;  // the approval went out first
  }
}

TEST_F(Approve, ServerRefusals) {
  server_->set_fault(approve_path(), {.status = 410, .body = R"({"type":"expired"})"});
  EXPECT_EQ(outcome(), "expired");
  server_->set_fault(approve_path(), {.status = 200, .body = R"({"id":"x"})"});
  EXPECT_EQ(outcome(), "network");
  server_->set_fault(approve_path(), {.status = 503});
  EXPECT_EQ(outcome(), "network");
}

TEST_F(Approve, CreatedOnceAndWithdrawnForGood) {
  ASSERT_EQ(server_->count("/v1/assistance"), 1u);
  const Created held = *st_->held;
  auto again = run(assistance_api_create(st_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, held);
  EXPECT_EQ(server_->count("/v1/assistance"), 1u);  // the stored values, no second request

  const std::string path = "/v1/assistance/" + held.id;
  EXPECT_TRUE(run(assistance_api_delete(st_)));
  EXPECT_EQ(server_->count(path), 1u);
  EXPECT_EQ(run(assistance_api_create(st_)).error().kind, "expired");
  EXPECT_EQ(server_->count("/v1/assistance"), 1u);

  // Without an assistance the delete still withdraws it.
  auto fresh = std::make_shared<ReceiverAssistance>(
      std::move(*assistance_receiver_proof(base(), "1.0.59", st_->authority_nonce, host_key_, "desk-7", "windows",
                                           settings())));
  EXPECT_EQ(run(assistance_api_delete(fresh)).error().kind, "not-found");
  EXPECT_EQ(run(assistance_api_create(fresh)).error().kind, "expired");
  EXPECT_EQ(server_->count("/v1/assistance"), 1u);
}

TEST_F(Approve, StatusIsCheckedAgainstTheHeldAssistance) {
  const std::string path = "/v1/assistance/" + st_->held->id;
  StatusWire w{st_->held->id, "claimed", hex_encode(st_->authority_nonce), hex_encode(st_->host_key),
               st_->name, st_->platform, st_->held->expires_at};
  w.claim_id = claim_.claim_id;
  HeldClaim expected = claim_;
  expected.helper_account = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";  // an account id as the server writes them
  w.helper_account = expected.helper_account;
  w.helper_session = claim_.helper_auth_session;
  w.helper_jkt = claim_.helper_jkt;
  w.helper_email = claim_.helper_email;
  w.helper_device_name = claim_.helper_device_name;
  w.viewer_key = hex_encode(claim_.viewer_key);
  server_->set_fault(path, {.status = 200, .body = json::to_text(w)});
  auto status = run(assistance_api_status(st_));
  ASSERT_TRUE(status) << status.error().kind;
  EXPECT_EQ(status->state, "claimed");
  ASSERT_TRUE(status->claim);
  EXPECT_EQ(*status->claim, expected);

  w.claim_id.clear();
  server_->set_fault(path, {.status = 200, .body = json::to_text(w)});
  EXPECT_EQ(run(assistance_api_status(st_)).error().kind, "damaged");
  server_->set_fault(path, {.status = 200, .body = "["});
  EXPECT_EQ(run(assistance_api_status(st_)).error().kind, "network");
  st_->held.reset();
  const uint64_t before = server_->count(path);
  EXPECT_EQ(run(assistance_api_status(st_)).error().kind, "not-found");
  EXPECT_EQ(server_->count(path), before);
}

// The helper's side of the same assistance: its context and the readiness question.
class Helper : public Approve {
protected:
  void SetUp() override {
    Approve::SetUp();
    helper_ = signed_in("acct-1");
    ctx_ = AccountContext{claim_.id, claim_.claim_id, "acct-1", helper_->instance_id, mono_us() + 600'000'000,
                          st_->held->expires_at, events_current_generation(*helper_)};
  }
  void TearDown() override {
    helper_.reset();
    Approve::TearDown();
  }
  std::string ready(const AccountContext& ctx) {
    auto r = run(assistance_ready_request(helper_, ctx));
    return r ? (*r ? "ready" : "not ready") : r.error().kind;
  }
  std::string proof(const AccountContext& ctx, NativeStep step = {}) {
    auto r = account_native_proof(*helper_, ctx, step);
    return r ? (*r ? "yes" : "no") : r.error().kind;
  }
  std::string ready_path() const { return "/v1/assistance/" + claim_.id + "/ready"; }

  std::shared_ptr<AccountClient> helper_;
  AccountContext ctx_;
};

TEST_F(Helper, ReadyOnceTheReceiverSaysSo) {
  EXPECT_EQ(ready(ctx_), "not ready");
  ASSERT_TRUE(run(assistance_approve(st_, claim_)));
  ASSERT_TRUE(run(assistance_api_ready(st_, claim_)));
  EXPECT_EQ(ready(ctx_), "ready");
}

TEST_F(Helper, ContextChecks) {
  AccountContext past = ctx_;
  past.expires_at = *crypto_unix_now() - 1;
  EXPECT_EQ(ready(past), "expired");
  EXPECT_EQ(proof(past), "unauthorized");
  AccountContext late = ctx_;
  late.deadline_us = mono_us();
  EXPECT_EQ(ready(late), "expired");
  EXPECT_EQ(proof(late), "unauthorized");
  EXPECT_EQ(server_->count(ready_path()), 0u);  // nothing was sent

  AccountContext other = ctx_;
  other.instance_id = std::string(32, '0');
  EXPECT_EQ(ready(other), "damaged");
  AccountContext someone_else = ctx_;
  someone_else.account_id = "acct-9";
  EXPECT_EQ(proof(someone_else), "unauthorized");

  EXPECT_EQ(proof(ctx_), "no");
  EXPECT_EQ(proof(ctx_, [] { return tl::expected<bool, std::string>(true); }), "yes");
  EXPECT_EQ(proof(ctx_, [] { return tl::expected<bool, std::string>(tl::unexpected(std::string("view-closed"))); }),
            "native-proof");

  auto* store = dynamic_cast<MemorySecretStore*>(helper_->store.get());
  ASSERT_NE(store, nullptr);
  store->fail_reads("locked");
  EXPECT_EQ(proof(ctx_), "network");
  store->fail_reads(std::nullopt);
  store->remove(kRefreshTokenEntry);
  EXPECT_EQ(proof(ctx_), "unauthorized");
}

TEST_F(Helper, SignOutAndAForeignReply) {
  ReadyWire foreign{claim_.id, claim_.claim_id, true, st_->held->expires_at + 1};
  server_->set_fault(ready_path(), {.status = 200, .body = json::to_text(foreign)});
  EXPECT_EQ(ready(ctx_), "damaged");
  server_->set_fault(ready_path(), {.status = 200, .body = "{}"});
  EXPECT_EQ(ready(ctx_), "network");
  server_->clear_faults();
  ASSERT_TRUE(client_sign_out_local(*helper_));
  EXPECT_EQ(ready(ctx_), "unauthorized");
}

TEST(AssistanceDecoders, Hex) {
  const std::string d64(64, 'a'), d16(16, '0');
  EXPECT_TRUE(assistance_hex32_decode(d64));
  EXPECT_TRUE(assistance_check_id16(d16));
  EXPECT_EQ(assistance_check_id16("0123456789abcdef").value()[7], 0xef);
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", "+" + std::string(63, 'a')})
    EXPECT_EQ(assistance_hex32_decode(bad).error().kind, "damaged") << bad;
  for (std::string bad : {std::string(15, '0'), std::string(17, '0'), std::string(15, '0') + "F", "+" + std::string(15, '0')})
    EXPECT_EQ(assistance_check_id16(bad).error().kind, "damaged") << bad;
}

}  // namespace
}  // namespace quil::account
