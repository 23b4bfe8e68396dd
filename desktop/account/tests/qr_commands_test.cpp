// The QR sign-in commands of two desktops against the stand-in: a new computer that nobody signed in
// to, and an approving computer of the account that holds the address-book key.
#include <thread>

#include <gtest/gtest.h>

#include "quil/account/qr.h"
#include "quil/account_server/qr_desk.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/desktop/account/device_commands.h"
#include "quil/desktop/account/qr_commands.h"
#include "account_desks.h"

namespace quil::desktop {
namespace {

using namespace quil::desktop::test;
using account::test::run;

const std::string kRequest = "6f1d2c3b-4a59-4e0f-8a7b-1c2d3e4f5a6b";

std::string member(const AccountAnswer& r, std::string_view key) {
  const json::Value* v = r ? r->find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

class QrCommands : public BookCommands {
protected:
  std::unique_ptr<Desk> fresh_desk() { return std::make_unique<Desk>(settings()); }

  // A code shown by `fresh`, inspected and approved by `approver`; answers the payload.
  std::string approved(Desk& fresh, Desk& approver, const std::string& request = kRequest) {
    auto shown = run(auth_qr_start(fresh.app(), request));
    EXPECT_TRUE(shown && shown->find("payload")) << text(shown);
    const std::string payload = member(shown, "payload");
    auto preview = run(auth_qr_inspect(*approver.account, payload));
    EXPECT_EQ(member(preview, "account_id"), account_id_) << text(preview);
    EXPECT_EQ(text(run(auth_qr_confirm(*approver.account, member(preview, "owner")))), R"({"ok":true})");
    EXPECT_EQ(member(run(auth_qr_status(*fresh.account, request)), "state"), "approved");
    return payload;
  }
  std::string challenge_of(const std::string& payload) {
    return json::parse(payload)->find("challenge")->as_string();
  }
  bool signed_in(Desk& d) { return d.client() && d.client()->owner.lock()->has_value(); }
};

TEST_F(QrCommands, Capabilities) {
  auto a = fresh_desk();
  EXPECT_EQ(text(run(auth_qr_capabilities(*a->account))),
            R"({"book_binding_v1":true,"login_v1":true,"ok":true,"ttl_seconds":60})");
  struct Case {
    account_server::Fault fault;
    const char* answer;
  };
  const Case cases[] = {
      {{.status = 404}, R"({"error":"unavailable","ok":false})"},
      {{.status = 200, .body = R"({"login_v1":true})"}, R"({"error":"network","ok":false})"},
      {{.close_mid_body = true}, R"({"error":"network","ok":false})"},
  };
  for (const Case& k : cases) {
    server_->set_fault("/v1/auth/qr/capabilities", k.fault);
    EXPECT_EQ(text(run(auth_qr_capabilities(*a->account))), k.answer);
  }
  server_->clear_faults();
  // No service address: the fixed answer, without a request.
  const uint64_t asked = server_->count("/v1/auth/qr/capabilities");
  ::setenv("TERVANE_API_URL", " / ", 1);
  EXPECT_EQ(text(run(auth_qr_capabilities(*a->account))),
            R"({"book_binding_v1":false,"login_v1":false,"ok":true,"ttl_seconds":60})");
  EXPECT_EQ(server_->count("/v1/auth/qr/capabilities"), asked);
}

TEST_F(QrCommands, ConfirmThenFinishOpensTheBookOnTheNewComputer) {
  auto approver = set_up_desk();
  put_book(*approver, 3, R"({"computers":[{"name":"studio"}]})");
  auto fresh = fresh_desk();
  const uint64_t first_keys = server_->count("/v1/keys/device"), recovery = server_->count("/v1/keys/recovery");
  const std::string payload = approved(*fresh, *approver);
  auto finished = run(auth_qr_finish(*fresh->account, kRequest));
  ASSERT_TRUE(finished && finished->find("me")) << text(finished);
  EXPECT_EQ(finished->find("me")->find("id")->as_string(), account_id_);
  // The key came with the approval: the book opens here without a recovery code.
  EXPECT_TRUE(fresh->book_key() == approver->book_key());
  // The server counts the new computer among the account's devices with the key wrapped to it.
  EXPECT_EQ(text(fresh->status()), R"({"ok":true,"recovery":true,"state":"unlocked"})");
  auto book = run(book_load(*fresh->account, fresh->owner()));
  EXPECT_EQ(text(book), R"({"book":{"computers":[{"name":"studio"}]},"ok":true,"version":3})");
  // Both computers list the new one as an active device of the account, the current one there, and
  // it set up no book key or recovery record of its own on the way.
  for (Desk* d : {approver.get(), fresh.get()}) {
    auto listed = run(devices_list(*d->account));
    ASSERT_TRUE(listed && listed->find("devices")) << text(listed);
    const auto& devices = listed->find("devices")->as_array();
    ASSERT_EQ(devices.size(), 2u) << text(listed);
    for (const auto& each : devices) EXPECT_EQ(each.find("status")->as_string(), "active") << text(listed);
  }
  auto here = run(devices_list(*fresh->account));
  ASSERT_TRUE(here);
  int current = 0;
  for (const auto& each : here->find("devices")->as_array()) current += each.find("current")->as_bool() ? 1 : 0;
  EXPECT_EQ(current, 1) << text(here);
  EXPECT_EQ(server_->count("/v1/keys/device"), first_keys);
  EXPECT_EQ(server_->count("/v1/keys/recovery"), recovery);

  // The attempt is spent: status and a second finish answer "expired".
  EXPECT_EQ(text(run(auth_qr_status(*fresh->account, kRequest))), R"({"error":"expired","ok":false})");
  EXPECT_EQ(text(run(auth_qr_finish(*fresh->account, kRequest))), R"({"error":"expired","ok":false})");
  // A cancel of the same request undoes the sign-in while it is the current session, here and on the
  // server: the session's token is refused afterwards.
  const std::optional<std::string> access = account::client_stored_access_token(*fresh->client());
  ASSERT_TRUE(access);
  auto me = [&] {
    return run(account::api_get_json(fresh->client()->api, "GET", "/v1/me", std::nullopt, *access,
                                     [](std::string_view t) { return account::me_from_json(t); }));
  };
  ASSERT_TRUE(me());
  EXPECT_EQ(text(run(auth_qr_cancel(*fresh->account, kRequest))), R"({"ok":true})");
  EXPECT_FALSE(signed_in(*fresh));
  EXPECT_EQ(server_->count("/v1/auth/qr/" + challenge_of(payload)), 2u);  // the approving poll, the DELETE
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);
  EXPECT_EQ(me().error().kind, "unauthorized");
  // The approving computer's session is its own and stays.
  EXPECT_TRUE(signed_in(*approver));
  EXPECT_TRUE(approver->status());
  // Cancelled again: nothing is left to end.
  EXPECT_EQ(text(run(auth_qr_cancel(*fresh->account, kRequest))), R"({"ok":true})");
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);
}

TEST_F(QrCommands, WithoutBookBindingOnlyTheSessionComesOver) {
  server_->qr().set_offer({.login_v1 = true, .book_binding_v1 = false, .ttl_seconds = 60});
  auto approver = set_up_desk();
  auto fresh = fresh_desk();
  const std::string payload = approved(*fresh, *approver);
  EXPECT_EQ(json::parse(payload)->as_object().size(), 4u);
  auto finished = run(auth_qr_finish(*fresh->account, kRequest));
  ASSERT_TRUE(finished && finished->find("me")) << text(finished);
  EXPECT_FALSE(fresh->client()->book_key.lock()->has_value());
}

// Each field of the approver's proof changed by one character (bytes: one bit) on its way through the
// server: the new computer refuses the hand-over, installs nothing, cancels the attempt and ends the
// session the server issued for it.
TEST_F(QrCommands, ATamperedProofIsRefusedAndItsSessionEnded) {
  auto approver = set_up_desk();
  put_book(*approver, 2, R"({"computers":[]})");
  auto fresh = fresh_desk();
  const char* texts[] = {"scope",      "account_id", "approver_session", "approver_device", "approver_jkt",
                         "target_jkt", "generation", "expires_at",       "scan_hash",       "preview_hash"};
  const char* bytes[] = {"target_wrap_key", "wrapped_key", "mac"};
  std::vector<std::pair<std::string, std::function<void(json::Value&)>>> tampers;
  for (const char* f : texts)
    tampers.emplace_back(f, [f](json::Value& b) {
      std::string t = b.find(f)->as_string();
      t.back() = t.back() == 'x' ? 'y' : 'x';
      b.set(f, t);
    });
  for (const char* f : bytes)
    tampers.emplace_back(f, [f](json::Value& b) {
      auto raw = base64_decode(b.find(f)->as_string()).value();
      raw.back() ^= 1;
      b.set(f, base64_encode(raw));
    });
  tampers.emplace_back("book_version", [](json::Value& b) { b.set("book_version", b.find("book_version")->as_u64() + 1); });

  uint64_t logouts = server_->count("/v1/auth/logout");
  for (const auto& [field, tamper] : tampers) {
    server_->qr().set_finish_tamper(tamper);
    const std::string challenge = challenge_of(approved(*fresh, *approver));
    EXPECT_EQ(text(run(auth_qr_finish(*fresh->account, kRequest))), R"({"error":"damaged","ok":false})") << field;
    EXPECT_FALSE(signed_in(*fresh)) << field;
    EXPECT_FALSE(fresh->client()->book_key.lock()->has_value()) << field;
    EXPECT_EQ(server_->count("/v1/auth/logout"), ++logouts) << field;
    EXPECT_EQ(server_->count("/v1/auth/qr/" + challenge), 2u) << field;  // the approving poll, the DELETE
    EXPECT_FALSE(fresh->client()->qr.lock()->pending) << field;
  }
  // Untouched, the same two desktops complete.
  server_->qr().set_finish_tamper({});
  approved(*fresh, *approver);
  EXPECT_TRUE(run(auth_qr_finish(*fresh->account, kRequest)).value().find("me"));
}

TEST_F(QrCommands, TwoFinishesAtOnceAdoptOnce) {
  auto approver = set_up_desk();
  auto fresh = fresh_desk();
  const std::string challenge = challenge_of(approved(*fresh, *approver));
  // The first finish is held at the server long enough for the second to queue behind it.
  server_->set_fault("/v1/auth/qr/" + challenge + "/finish",
                     {.delay = std::chrono::milliseconds(300), .then_serve = true, .once = true});
  auto both = account::test::run_together<AccountAnswer>(2, [&] { return auth_qr_finish(*fresh->account, kRequest); });
  std::vector<std::string> answers{text(both[0]), text(both[1])};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], R"({"error":"expired","ok":false})");
  EXPECT_NE(answers[1].find(R"("ok":true)"), std::string::npos) << answers[1];
  EXPECT_EQ(server_->count("/v1/auth/qr/" + challenge + "/finish"), 1u);
  EXPECT_TRUE(signed_in(*fresh));
}

TEST_F(QrCommands, TheDeadlineOnTheTestClock) {
  auto approver = set_up_desk();
  auto fresh = fresh_desk();
  ASSERT_TRUE(run(auth_retry_storage(fresh->app())));
  // Never started: "expired", and nothing is sent.
  EXPECT_EQ(text(run(auth_qr_finish(*fresh->account, kRequest))), R"({"error":"expired","ok":false})");

  TestClock clock;
  clock.set_wall_us(system_wall_us());  // proofs carry the wall time the server checks
  ScopedClock scoped(clock);
  const std::string challenge = challenge_of(approved(*fresh, *approver));
  clock.set_mono_us(clock.mono_us() + 60'000'000);
  EXPECT_EQ(text(run(auth_qr_finish(*fresh->account, kRequest))), R"({"error":"expired","ok":false})");
  EXPECT_EQ(server_->count("/v1/auth/qr/" + challenge + "/finish"), 0u);
  EXPECT_EQ(server_->qr().state(challenge), "cancelled");
  EXPECT_FALSE(signed_in(*fresh));

  // The server's own expiry (an attempt that lives no time at all) reaches the poll as a state.
  server_->qr().set_offer({.login_v1 = true, .book_binding_v1 = true, .ttl_seconds = 0});
  ASSERT_TRUE(run(auth_qr_start(fresh->app(), kRequest)));
  EXPECT_EQ(member(run(auth_qr_status(*fresh->account, kRequest)), "state"), "expired");
  EXPECT_FALSE(fresh->client()->qr.lock()->pending);
}

TEST_F(QrCommands, StatusFailuresAbandonAndCancelOfAnUnknownRequestSendsNothing) {
  auto fresh = fresh_desk();
  auto shown = run(auth_qr_start(fresh->app(), kRequest));
  const std::string challenge = challenge_of(member(shown, "payload"));
  EXPECT_EQ(member(run(auth_qr_status(*fresh->account, kRequest)), "state"), "pending");
  EXPECT_EQ(text(run(auth_qr_cancel(*fresh->account, "not-this-request-at-all"))), R"({"ok":true})");
  EXPECT_EQ(server_->count("/v1/auth/qr/" + challenge), 1u);  // the one status poll, no DELETE

  server_->set_fault("/v1/auth/qr/" + challenge, {.status = 503, .once = true});  // the poll, not the DELETE
  EXPECT_EQ(text(run(auth_qr_status(*fresh->account, kRequest))), R"({"error":"network","ok":false})");
  EXPECT_FALSE(fresh->client()->qr.lock()->pending);
  server_->clear_faults();
  EXPECT_EQ(server_->qr().state(challenge), "cancelled");
  EXPECT_EQ(text(run(auth_qr_status(*fresh->account, kRequest))), R"({"error":"expired","ok":false})");

  // A server that reports the attempt cancelled: answered as a state, and the slot is emptied.
  shown = run(auth_qr_start(fresh->app(), kRequest));
  server_->set_fault("/v1/auth/qr/" + challenge_of(member(shown, "payload")),
                     {.status = 200, .body = R"({"state":"cancelled","expires_at":"2026-01-01T00:00:00Z"})"});
  EXPECT_EQ(text(run(auth_qr_status(*fresh->account, kRequest))),
            R"({"expires_at":"2026-01-01T00:00:00Z","ok":true,"state":"cancelled"})");
  EXPECT_FALSE(fresh->client()->qr.lock()->pending);
}

TEST_F(QrCommands, InspectAndConfirmOnTheApprovingSide) {
  auto approver = set_up_desk();
  auto fresh = fresh_desk();
  const std::string payload = member(run(auth_qr_start(fresh->app(), kRequest)), "payload");
  const std::string inspect_path = "/v1/auth/qr/" + challenge_of(payload) + "/inspect";
  // Bad texts are refused before any request.
  std::string trailing_slash = payload;
  trailing_slash.replace(trailing_slash.find(base()), base().size(), base() + "/");
  for (const std::string& bad : {payload + std::string(2049 - payload.size(), ' '), trailing_slash,
                                 payload.substr(0, payload.size() - 1) + R"(,"extra":"x"})"}) {
    EXPECT_EQ(text(run(auth_qr_inspect(*approver->account, bad))), R"({"error":"invalid-code","ok":false})");
  }
  EXPECT_EQ(server_->count(inspect_path), 0u);
  // 2048 bytes of a valid object pass; the preview shows seven members and our own owner handle.
  auto first = run(auth_qr_inspect(*approver->account, payload + std::string(2048 - payload.size(), ' ')));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->as_object().size(), 8u) << text(first);
  EXPECT_EQ(member(first, "owner").size(), 64u);
  EXPECT_EQ(member(first, "scope"), "account-book-v1");
  EXPECT_EQ(member(first, "account_email"), kEmail);

  // A second inspection replaces the first: its owner is unknown now, the second confirms once.
  auto second = run(auth_qr_inspect(*approver->account, payload));
  EXPECT_EQ(text(run(auth_qr_confirm(*approver->account, member(first, "owner")))), R"({"error":"expired","ok":false})");
  EXPECT_EQ(text(run(auth_qr_forget_preview(*approver->account, "unknown"))), R"({"ok":true})");
  EXPECT_EQ(text(run(auth_qr_confirm(*approver->account, member(second, "owner")))), R"({"ok":true})");
  EXPECT_EQ(text(run(auth_qr_confirm(*approver->account, member(second, "owner")))), R"({"error":"expired","ok":false})");

  // The session moved on between inspection and confirmation: refused, and the approval is gone.
  const std::string again = member(run(auth_qr_start(fresh->app(), kRequest)), "payload");
  auto third = run(auth_qr_inspect(*approver->account, again));
  ++*approver->client()->session.lock();
  EXPECT_EQ(text(run(auth_qr_confirm(*approver->account, member(third, "owner")))),
            R"({"error":"unauthorized","ok":false})");
  EXPECT_FALSE(account::qr_pending_approval(*approver->client(), member(third, "owner")));
  // A sign-out drops a pending approval with the rest of the session.
  ASSERT_TRUE(run(auth_sign_out(*approver->account, nullptr)));
  auto started = run(auth_sign_in(approver->app(), kEmail, kPassword));
  ASSERT_TRUE(run(auth_verify(*approver->account, member(started, "challenge"), "", false)));
  ASSERT_TRUE(approver->status());  // the book key fetched again
  auto fourth = run(auth_qr_inspect(*approver->account, again));
  ASSERT_EQ(member(fourth, "owner").size(), 64u) << text(fourth);
  ASSERT_TRUE(run(auth_sign_out(*approver->account, nullptr)));
  EXPECT_FALSE(account::qr_pending_approval(*approver->client(), member(fourth, "owner")));

  // A device without the book key cannot hand it over.
  auto bare = signed_in_desk();
  EXPECT_EQ(text(run(auth_qr_inspect(*bare->account, again))), R"({"error":"device-pending","ok":false})");
}

}  // namespace
}  // namespace quil::desktop
