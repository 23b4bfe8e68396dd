// The account side of the address book against the stand-in over HTTPS: the owner and session guards,
// the book key with its trust record and version entry, devices, the recovery hand-off, session
// admission with its one retry, the reports, the picture cache and the command result objects.
#include <regex>
#include <thread>

#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/device_identity.h"
#include "quil/account/recovery.h"
#include "quil/account_server/extras.h"
#include "quil/base/base64.h"
#include "stand_in.h"

namespace quil::account {
namespace {

using test::run;
namespace as = account_server;

// A store that keeps another text than the one written for the recovery hand-off.
class SkewedStore final : public SecretStore {
public:
  std::optional<std::string> read_opt(std::string_view n) override { return inner.read_opt(n); }
  tl::expected<std::optional<std::string>, std::string> read(std::string_view n) override { return inner.read(n); }
  tl::expected<void, std::string> write(std::string_view n, std::string_view t) override {
    if (std::string_view(n).starts_with(kHandoffEntryPrefix)) return inner.write(n, std::string(t) + "x");
    return inner.write(n, t);
  }
  void remove(std::string_view n) override { inner.remove(n); }
  MemorySecretStore inner;
};

Key32 key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return Key32(std::span<const uint8_t, 32>(k));
}

class BookTest : public test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    c_ = signed_in("acct-1");
    book_install_continuity(*c_);
  }
  void TearDown() override {
    c_.reset();  // its kept-alive connections first, so the server stops at once
    StandIn::TearDown();
  }
  AccountClient& c() { return *c_; }
  MemorySecretStore& store() { return static_cast<MemorySecretStore&>(*c_->store); }
  std::string jkt() const { return device_jwk_thumbprint(*c_->api.identity); }
  std::vector<uint8_t> wrapped(const Key32& k) {
    return crypto_wrap_key(k.span(), device_wrap_public_key(*c_->api.identity)).value();
  }
  bool seen(const std::string& path, uint64_t n) {
    for (int i = 0; i < 500; ++i) {
      if (server_->count(path) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs `call` while the server holds `path`, and signs out once the request has arrived.
  template <typename T>
  T signed_out_in_flight(const std::string& path, std::function<T()> call) {
    const uint64_t n = server_->count(path);
    server_->set_fault(path, as::Fault{.delay = std::chrono::milliseconds(300), .then_serve = true, .once = true});
    std::optional<T> out;
    std::thread caller([&] { out.emplace(call()); });
    EXPECT_TRUE(seen(path, n + 1));
    EXPECT_TRUE(client_sign_out_local(c()));
    caller.join();
    return std::move(*out);
  }

  std::shared_ptr<AccountClient> c_;
};

// ---- guards

TEST_F(BookTest, AddressBookGuardsCheckOwnerSessionIdentityKeyAndAccount) {
  const std::string owner = book_owner_text(c());
  EXPECT_EQ(owner, book_owner_text(c()));
  ASSERT_EQ(owner.size(), 81u);
  EXPECT_TRUE(owner.ends_with("-" + std::string(15, '0') + std::to_string(events_current_generation(c()))));

  // No book key yet: the book guards wait for approval, the session guard does not need the key.
  EXPECT_EQ(book_with_lock_b(c(), owner).error().kind, "device-pending");
  auto ctx = client_signed_in_account(c(), std::nullopt).value();
  EXPECT_TRUE(book_session_check(c(), ctx));

  *c().book_key.lock() = key_of(7);
  EXPECT_EQ(book_with_lock_a(c(), owner).value(), "acct-1");
  EXPECT_TRUE(book_with_lock_c(c(), owner, "acct-1"));
  EXPECT_EQ(book_with_lock_c(c(), owner, "acct-2").error().kind, "network");

  std::string changed_case = owner;
  const size_t letter = changed_case.find_first_of("abcdef");
  ASSERT_NE(letter, std::string::npos);
  changed_case[letter] = static_cast<char>(changed_case[letter] - 'a' + 'A');
  auto other_run = signed_in("acct-1");  // another client object: another instance id
  const std::string earlier = other_run->instance_id + owner.substr(64);
  for (const auto& text : {changed_case, earlier, owner + " ", std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(book_owner_check(c(), text).error().kind, "unauthorized");
    EXPECT_EQ(book_with_lock_a(c(), text).error().kind, "unauthorized");
  }

  // Signed in again as the same account: the old text is stale.
  const test::MintedTokens t = server_->mint(jkt(), "acct-1");
  ASSERT_TRUE(client_finish_pending_sign_in(c(), events_current_generation(c()),
                                            test::tokens_for("acct-1", t.access_token, t.refresh_token)));
  EXPECT_EQ(book_with_lock_b(c(), owner).error().kind, "unauthorized");
  EXPECT_EQ(book_session_check(c(), ctx).error().kind, "unauthorized");

  // A temporary identity: "busy" even with a current owner text.
  ASSERT_TRUE(client_sign_out_local(c()));
  ASSERT_TRUE(client_use_temporary_identity(c(), "helper"));
  const std::string during = book_owner_text(c());
  EXPECT_EQ(book_with_lock_b(c(), during).error().kind, "busy");
  EXPECT_EQ(book_session_keys(c(), events_current_generation(c())).error().kind, "busy");
}

TEST_F(BookTest, SessionGuardsRunTheViewStepOnlyForTheCapturedSession) {
  auto ctx = client_signed_in_account(c(), std::nullopt).value();
  int steps = 0;
  BookViewStep ok = [&]() -> tl::expected<bool, std::string> { ++steps; return true; };
  BookViewStep fails = [&]() -> tl::expected<bool, std::string> {
    ++steps;
    return tl::unexpected(std::string("native-session-id-in-use"));
  };
  EXPECT_EQ(book_session_register_view(c(), ctx, ok).value(), true);
  EXPECT_EQ(book_session_native_proof(c(), ctx, fails).error().kind, "native-session-id-in-use");
  auto foreign = ctx;
  foreign.instance_id = signed_in("acct-1")->instance_id;
  EXPECT_EQ(book_session_register_view(c(), foreign, ok).error().kind, "unauthorized");
  auto other_account = ctx;
  other_account.account_id = "acct-2";
  EXPECT_EQ(book_session_native_proof(c(), other_account, ok).error().kind, "unauthorized");
  store().fail_reads("locked");
  EXPECT_EQ(book_session_check(c(), ctx).error().kind, "network");
  store().fail_reads(std::nullopt);
  EXPECT_EQ(steps, 2);
}

TEST_F(BookTest, RemovalCountsOnlyForTheSessionThatSentIt) {
  const std::string me = "4d4d4d4d-0000-4000-8000-00000000004d";
  const std::string x = "5e5e5e5e-0000-4000-8000-00000000005e";
  const std::string y = "6f6f6f6f-0000-4000-8000-00000000006f";
  server_->book().set_device("acct-1", jkt(), "active", wrapped(key_of(1)), me);  // removals are a key holder's
  server_->book().set_device("acct-1", "other", "active", std::nullopt, x);
  EXPECT_TRUE(run(book_request_empty(c(), "POST", "/v1/devices/" + x + "/remove")));
  EXPECT_EQ(run(book_request_empty(c(), "POST", "/v1/devices/" + x + "/remove")).error().kind, "not-found");

  server_->book().set_device("acct-1", "other", "active", std::nullopt, y);
  auto r = signed_out_in_flight<tl::expected<void, AccountError>>(
      "/v1/devices/" + y + "/remove", [&] { return run(book_request_empty(c(), "POST", "/v1/devices/" + y + "/remove")); });
  EXPECT_EQ(r.error().kind, "unauthorized");
  EXPECT_EQ(server_->book().devices("acct-1").size(), 1u);  // the server removed it all the same
}

// ---- the book key

TEST_F(BookTest, FetchedKeyIsTrustedOnFirstUseAndHeldToAfterwards) {
  const uint64_t g = events_current_generation(c());
  // Active, no key, nothing trusted: set-up.
  EXPECT_TRUE(std::holds_alternative<key_store::Setup>(run(book_fetch_device_key(c(), g)).value()));

  server_->book().set_device("acct-1", jkt(), "active", wrapped(key_of(1)));
  auto unlocked = run(book_fetch_device_key(c(), g)).value();
  ASSERT_TRUE(std::holds_alternative<key_store::Unlocked>(unlocked));
  EXPECT_EQ(book_device_key(c()).value(), key_of(1));
  const std::string trust_name = book_trust_entry_name(base(), "acct-1");
  const std::string trusted = store().peek(trust_name).value();
  EXPECT_EQ(trusted, R"({"fingerprint":")" + book_key_fingerprint(base(), "acct-1", key_of(1).span()) +
                         R"(","version":0})");

  // The server swaps the key: "damaged", the slot and the trust record stay.
  server_->book().set_device("acct-1", jkt(), "active", wrapped(key_of(2)));
  EXPECT_EQ(run(book_fetch_device_key(c(), g)).error().kind, "damaged");
  EXPECT_EQ(book_device_key(c()).value(), key_of(1));
  EXPECT_EQ(store().peek(trust_name), trusted);

  // A key that does not open, and an active device without a key although one was trusted.
  server_->book().set_device("acct-1", jkt(), "active", std::vector<uint8_t>(104, 1));
  EXPECT_EQ(run(book_fetch_device_key(c(), g)).error().kind, "damaged");
  server_->book().set_device("acct-1", jkt(), "active", std::nullopt);
  EXPECT_EQ(run(book_fetch_device_key(c(), g)).error().kind, "damaged");

  // Waiting for approval: locked with the device code, the slot emptied.
  server_->book().set_device("acct-1", jkt(), "pending", wrapped(key_of(1)));
  server_->book().set_recovery("acct-1", std::vector<uint8_t>{1, 2, 3});
  auto locked = std::get<key_store::Locked>(run(book_fetch_device_key(c(), g)).value());
  EXPECT_TRUE(std::regex_match(locked.code, std::regex("[0-9]{3} [0-9]{3}")));
  EXPECT_TRUE(locked.recovery);
  EXPECT_EQ(book_device_key(c()).error().kind, "device-pending");

  // Another session by the time the reply is in.
  EXPECT_EQ(run(book_fetch_device_key(c(), g + 1)).error().kind, "unauthorized");
}

TEST_F(BookTest, TrustBelongsToOneAccountAtOneServer) {
  EXPECT_NE(book_trust_entry_name(base(), "acct-1"), book_trust_entry_name("https://other.example", "acct-1"));
  EXPECT_NE(book_trust_entry_name(base(), "acct-1"), book_trust_entry_name(base(), "acct-2"));
  ASSERT_TRUE(book_key_continuity(c(), "acct-1", key_of(1).span(), false, 0));
  EXPECT_EQ(book_key_continuity(c(), "acct-1", key_of(2).span(), false, 0).error().kind, "damaged");
  EXPECT_TRUE(book_key_continuity(c(), "acct-2", key_of(2).span(), false, 0));

  // The same store under another base address: a separate trust.
  auto elsewhere = test::ClientUnderTest::make("https://other.example");
  const std::string name = book_trust_entry_name(base(), "acct-1");
  ASSERT_TRUE(elsewhere.store->write(name, store().peek(name).value()));
  EXPECT_TRUE(book_key_continuity(*elsewhere.client, "acct-1", key_of(2).span(), false, 0));
  EXPECT_EQ(elsewhere.entry(name), store().peek(name));
}

TEST_F(BookTest, VersionEntryAndTrustRecordRead) {
  struct Row {
    std::optional<std::string> entry;
    std::optional<int64_t> version;  // none: "damaged"
  } rows[] = {
      {std::nullopt, 0},        {"acct-2:17", 0},  {"acct-1:+5", 5},   {"acct-1:5", 5},
      {"acct-1:-0", 0},         {"acct-1:", {}},   {"acct-1:-1", {}},  {"acct-1", {}},
      {"acct-1:+", {}},         {"acct-1:5x", {}}, {"acct-1: 5", {}},  {"acct-1:9223372036854775807", INT64_MAX},
      {"acct-1:9223372036854775808", {}},          {"acct-1:a:b", {}}, {"acct-10:3", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry.value_or("<absent>"));
    MemorySecretStore s;
    if (row.entry) {
      ASSERT_TRUE(s.write(kBookVersionEntry, *row.entry));
    }
    auto v = book_stored_version(s, "acct-1");
    if (row.version) EXPECT_EQ(v.value(), *row.version);
    else EXPECT_EQ(v.error().kind, "damaged");
  }
  MemorySecretStore failing;
  failing.fail_reads("locked");
  EXPECT_EQ(book_stored_version(failing, "acct-1").error().kind, "network");

  const std::string name = book_trust_entry_name(base(), "acct-1");
  for (const std::string& bad : std::vector<std::string>{R"({"fingerprint":")" + std::string(63, 'a') + R"(","version":1})",
                                R"({"fingerprint":")" + std::string(64, 'a') + R"(","version":-1})", "{", "null"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(store().write(name, bad));
    EXPECT_EQ(book_stored_trust(c(), "acct-1").error().kind, "damaged");
    // A record that does not read is never overwritten by a check.
    EXPECT_EQ(book_key_continuity(c(), "acct-1", key_of(1).span(), false, 0).error().kind, "damaged");
    EXPECT_EQ(store().peek(name), bad);
  }
}

TEST_F(BookTest, AcceptedVersionsNeverGoBack) {
  *c().book_key.lock() = key_of(3);
  ASSERT_TRUE(book_accept_version(c(), "acct-1", 4));
  EXPECT_EQ(store().peek(kBookVersionEntry), "acct-1:4");
  const std::string name = book_trust_entry_name(base(), "acct-1");
  const auto trust = store().peek(name);
  EXPECT_TRUE(trust->ends_with(R"("version":4})"));
  EXPECT_EQ(book_accept_version(c(), "acct-1", 3).error().kind, "damaged");
  const size_t writes = store().writes();
  ASSERT_TRUE(book_accept_version(c(), "acct-1", 4));
  EXPECT_EQ(store().writes(), writes + 1);  // the version entry again, the trust record left alone
  EXPECT_EQ(store().peek(name), trust);
  EXPECT_EQ(book_known_version(c(), "acct-1").value(), 4);
  c().book_key.lock()->reset();
  EXPECT_EQ(book_accept_version(c(), "acct-1", 5).error().kind, "device-pending");
}

// ---- devices

TEST_F(BookTest, PendingDeviceIsTheFirstPendingEntryOfThatId) {
  auto& desk = server_->book();
  desk.set_device("acct-1", "j1", "active", std::nullopt, "d1");
  desk.set_device("acct-1", "j2", "pending", std::nullopt, "d2");
  desk.set_device("acct-1", "j3", "pending", std::nullopt, "d2");  // the same id twice
  // The asking device joins the list as it asks: pending, as the account has an active device.
  EXPECT_EQ(run(devices_list_request(c())).value().devices.size(), 4u);
  EXPECT_EQ(run(devices_find_pending(c(), "d1")).error().kind, "not-found");
  EXPECT_EQ(run(devices_find_pending(c(), "nope")).error().kind, "not-found");
  auto found = run(devices_find_pending(c(), "d2")).value();
  EXPECT_EQ(found.name, "Computer d2");
  EXPECT_EQ(found.status, "pending");

  auto r = signed_out_in_flight<tl::expected<DeviceList, AccountError>>("/v1/devices",
                                                                         [&] { return run(devices_list_request(c())); });
  EXPECT_EQ(r.error().kind, "unauthorized");
}

// ---- recovery

class RecoveryKeyTest : public BookTest {
protected:
  void SetUp() override {
    BookTest::SetUp();
    *c().book_key.lock() = key_of(9);
    // The server lets only a device that holds the key replace the recovery record.
    server_->book().set_device("acct-1", jkt(), "active", wrapped(key_of(9)));
  }
  uint64_t g() { return events_current_generation(c()); }
  std::optional<Pending> handoff() {
    return recovery_handoff_open(*c().store, base(), "acct-1", key_of(9).span()).value();
  }
  std::string handoff_entry() { return store().peek(recovery_handoff_entry_name(base(), "acct-1")).value_or(""); }
  uint64_t hits() { return server_->count("/v1/keys/recovery"); }
  // The server's record opens with `code` to the book key.
  bool opens(const std::string& code) {
    auto rec = server_->book().recovery("acct-1");
    auto secret = crypto_base32_decode(code);
    if (!rec || !secret) return false;
    auto key = crypto_recovery_open(*secret, rec->wrapped_key);
    const Key32 check = crypto_recovery_check(*secret);
    EXPECT_TRUE(key);
    EXPECT_EQ(rec->check, std::vector<uint8_t>(check.span().begin(), check.span().end()));
    return key && *key == key_of(9) && rec->check == std::vector<uint8_t>(check.span().begin(), check.span().end());
  }
};

TEST_F(RecoveryKeyTest, FirstSetUpUploadsAtOnceAndTheCodeStaysUntilSaved) {
  const uint64_t n = hits();
  const std::string code = run(recovery_new_key(c(), g(), true)).value();
  EXPECT_EQ(hits(), n + 1);  // the upload alone
  EXPECT_TRUE(opens(code));
  auto h = handoff().value();
  EXPECT_TRUE(h.confirmed);
  EXPECT_EQ(h.previous, std::nullopt);

  // Asked again: the same code, found at the server, nothing uploaded.
  EXPECT_EQ(run(recovery_new_key(c(), g(), false)).value(), code);
  EXPECT_EQ(hits(), n + 2);  // one look at the record
}

TEST_F(RecoveryKeyTest, FailedUploadIsResumedAndAReplacedRecordIsAConflict) {
  server_->set_fault("/v1/keys/recovery", as::Fault{.status = 503, .once = true});
  EXPECT_EQ(run(recovery_new_key(c(), g(), true)).error().kind, "network");
  auto made = handoff().value();
  EXPECT_FALSE(made.confirmed);

  // Resumed: the same wrapped key goes up and the same code comes back.
  EXPECT_EQ(run(recovery_new_key(c(), g(), false)).value(), made.key);
  EXPECT_TRUE(opens(made.key));
  EXPECT_TRUE(handoff()->confirmed);

  // Made, not confirmed, and meanwhile another device replaced the record: conflict, hand-off dropped.
  Pending stale = *handoff();
  stale.confirmed = false;
  stale.previous = std::nullopt;
  ASSERT_TRUE(recovery_handoff_seal(*c().store, base(), "acct-1", key_of(9).span(), stale));
  server_->book().set_recovery("acct-1", std::vector<uint8_t>(72, 5));
  EXPECT_EQ(run(recovery_new_key(c(), g(), false)).error().kind, "conflict");
  EXPECT_EQ(handoff_entry(), "null");
  const std::string fresh = run(recovery_new_key(c(), g(), false)).value();
  EXPECT_NE(fresh, made.key);
  EXPECT_TRUE(opens(fresh));
  EXPECT_EQ(handoff()->previous, crypto_sha256(std::vector<uint8_t>(72, 5)));
}

TEST_F(RecoveryKeyTest, RecordAlreadyAtTheServerIsConfirmedWithoutASecondUpload) {
  const RecoverySecret secret = crypto_random_16();
  Pending p;
  p.key = crypto_recovery_code_text(secret);
  p.wrapped_key = crypto_recovery_seal(secret, key_of(9).span());
  ASSERT_TRUE(recovery_handoff_seal(*c().store, base(), "acct-1", key_of(9).span(), p));
  server_->book().set_recovery("acct-1", p.wrapped_key);
  const uint64_t n = hits();
  EXPECT_EQ(run(recovery_new_key(c(), g(), false)).value(), p.key);
  EXPECT_EQ(hits(), n + 1);  // the look only
  EXPECT_TRUE(handoff()->confirmed);
  EXPECT_TRUE(server_->book().recovery("acct-1")->check.empty());  // untouched by an upload
}

TEST_F(RecoveryKeyTest, RefusalsLeaveTheHandOff) {
  // A hand-off that does not open is "damaged" and stays as it is.
  const std::string name = recovery_handoff_entry_name(base(), "acct-1");
  ASSERT_TRUE(store().write(name, "AAAA"));
  EXPECT_EQ(run(recovery_new_key(c(), g(), false)).error().kind, "damaged");
  EXPECT_EQ(store().peek(name), "AAAA");
  // Another session, and no book key.
  EXPECT_EQ(run(recovery_new_key(c(), g() + 1, false)).error().kind, "unauthorized");
  c().book_key.lock()->reset();
  EXPECT_EQ(run(recovery_new_key(c(), g(), false)).error().kind, "device-pending");
}

class SkewedStoreTest : public test::StandIn {};

TEST_F(SkewedStoreTest, RecoveryHandOffThatReadsBackDifferentlyIsNetwork) {
  auto s = std::make_unique<SkewedStore>();
  auto c = client_create(base(), std::move(s), "1.0.59", settings()).value();
  const test::MintedTokens t = server_->mint(device_jwk_thumbprint(*c->api.identity), "acct-1");
  ASSERT_TRUE(client_finish_pending_sign_in(*c, events_current_generation(*c),
                                            test::tokens_for("acct-1", t.access_token, t.refresh_token)));
  *c->book_key.lock() = key_of(9);
  EXPECT_EQ(run(recovery_new_key(*c, events_current_generation(*c), true)).error().kind, "network");
  EXPECT_FALSE(server_->book().recovery("acct-1"));  // nothing uploaded for a hand-off not kept
}

// ---- network keys, reports, admission

TEST_F(BookTest, NetworkKeysKeepTheUsableOnes) {
  const std::string pk = base64_encode(std::vector<uint8_t>(32, 7));
  const std::string body = R"({"keys":[{"kid":"0011223344556677","public_key":")" + pk + R"("},)" +
                           R"({"kid":"00112233445566","public_key":")" + pk + R"("},)" +
                           R"({"kid":"001122334455667788","public_key":")" + pk + R"("},)" +
                           R"({"kid":"8899aabbccddeeff","public_key":")" + base64_encode(std::vector<uint8_t>(31, 7)) +
                           R"("},{"kid":"8899AABBCCDDEEFF","public_key":")" + pk + R"("}]})";
  server_->set_fault("/v1/network/keys", as::Fault{.status = 200, .body = body});
  auto keys = run(sessions_network_keys(c())).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].first[7], 0x77);
  EXPECT_EQ(keys[1].first[0], 0x88);
  server_->set_fault("/v1/network/keys", as::Fault{.status = 200, .body = R"({"keys":[]})"});
  EXPECT_TRUE(run(sessions_network_keys(c())).value().empty());
  server_->set_fault("/v1/network/keys", as::Fault{.status = 200, .body = "[1,"});
  EXPECT_EQ(run(sessions_network_keys(c())).error().kind, "network");
}

TEST_F(BookTest, ComplaintAndReportBodiesAndPaths) {
  ASSERT_TRUE(run(sessions_report_abuse(c(), AbuseReport{{1, 2, 3}, std::nullopt})));
  EXPECT_EQ(server_->book().last_body("/v1/abuse"), R"({"host_ticket":"AQID"})");
  ASSERT_TRUE(run(sessions_report_abuse(c(), AbuseReport{{1, 2, 3}, std::string("bank")})));
  EXPECT_EQ(server_->book().last_body("/v1/abuse"), R"({"host_ticket":"AQID","claimed":"bank"})");

  SessionReport bare{.duration_s = 61, .path = RoutePath::relay, .app_version = "1.0.59"};
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(run(sessions_report(c(), uuid, bare)));
  EXPECT_EQ(server_->book().last_body("/v1/sessions/" + uuid + "/report"),
            R"({"duration_s":61,"path":"relay","app_version":"1.0.59"})");
  EXPECT_EQ(sessions_report_path("ABC-def"), "/v1/sessions/ABC-def/report");
  EXPECT_EQ(sessions_report_path("a/b c"), "/v1/sessions/a%2Fb%20c/report");

  const uint64_t before = server_->count("/v1/sessions/a/b/report") + server_->count("/v1/sessions//report");
  for (const std::string bad : {"", "a/b", "a b", "xyz", "12%2F"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run(sessions_report(c(), bad, bare)).error().kind, "not-found");
  }
  EXPECT_EQ(server_->count("/v1/sessions/a/b/report") + server_->count("/v1/sessions//report"), before);

  auto r = signed_out_in_flight<tl::expected<void, AccountError>>(
      "/v1/abuse", [&] { return run(sessions_report_abuse(c(), AbuseReport{{1}, std::nullopt})); });
  EXPECT_EQ(r.error().kind, "unauthorized");
}

TEST_F(BookTest, AdmissionRetriesOnceWithoutTheViewerKey) {
  std::array<uint8_t, 32> pk;
  pk.fill(0xab);
  auto posts = [&] { return server_->count("/v1/sessions"); };

  auto t = run(sessions_open(c(), "123456789", pk, false)).value();
  EXPECT_TRUE(t.host_ticket);
  EXPECT_FALSE(t.net_ticket.empty());
  EXPECT_TRUE(devices_is_uuid(t.session_id));

  struct Row {
    const char* what;
    std::optional<std::array<uint8_t, 32>> key;
    bool agent;
    as::Fault fault;
    uint64_t requests;
    std::optional<std::string> error;
  } rows[] = {
      {"503 with dev_pk", pk, false, {.status = 503, .once = true}, 2, std::nullopt},
      {"503 for an agent", pk, true, {.status = 503, .once = true}, 1, "network"},
      {"503 without dev_pk", std::nullopt, false, {.status = 503, .once = true}, 1, "network"},
      {"503 twice", pk, false, {.status = 503}, 2, "network"},
      {"problem", pk, false, {.status = 401, .body = R"({"type":"unauthorized"})", .once = true}, 1, "unauthorized"},
      {"not a ticket", pk, false, {.status = 200, .body = R"({"session_id":"x"})", .once = true}, 2, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    server_->clear_faults();
    server_->set_fault("/v1/sessions", row.fault);
    const uint64_t n = posts();
    auto out = run(sessions_open(c(), "123456789", row.key, row.agent));
    EXPECT_EQ(posts(), n + row.requests);
    if (row.error) EXPECT_EQ(out.error().kind, *row.error);
    else EXPECT_TRUE(out) << out.error().kind;
    if (row.requests == 2) {
      EXPECT_EQ(server_->book().last_body("/v1/sessions"), R"({"host_id":"123456789"})");
    }
  }
  server_->clear_faults();

  auto r = signed_out_in_flight<tl::expected<Ticket, AccountError>>(
      "/v1/sessions", [&] { return run(sessions_open(c(), "123456789", pk, false)); });
  EXPECT_EQ(r.error().kind, "unauthorized");
}

// ---- caches and results

TEST_F(BookTest, PictureCacheKeepsOnePicturePerSlot) {
  const std::array<uint8_t, 3> bytes{1, 2, 3};
  const std::string a(32, 'a'), b(32, 'b'), h1(32, '1'), h2(32, '2');
  EXPECT_EQ(pictures_cache_path(c(), a, h1), std::nullopt);
  pictures_cache_store(c(), a, h1, bytes);  // no folder: nothing
  const auto dir = dir_ / "cache";
  client_set_cache_dir(c(), dir);
  EXPECT_EQ(pictures_cache_path(c(), a, h1), dir / "pictures" / (a + "-" + h1 + ".bin"));
  // Only digests name files: a separator, "..", upper case or a short text never reaches the disk.
  for (auto [slot, hash] : std::vector<std::pair<std::string, std::string>>{
           {"..", h1}, {a, "../" + h1.substr(3)}, {a, std::string(32, 'A')}, {a, h1.substr(1)}, {"", h1}, {a, ""},
           {a.substr(1) + "/", h1}})
    EXPECT_EQ(pictures_cache_path(c(), slot, hash), std::nullopt) << slot << " " << hash;

  pictures_cache_store(c(), a, h1, bytes);
  pictures_cache_store(c(), b, h1, bytes);
  pictures_cache_store(c(), a, h2, bytes);
  namespace fs = std::filesystem;
  EXPECT_FALSE(fs::exists(dir / "pictures" / (a + "-" + h1 + ".bin")));
  EXPECT_TRUE(fs::exists(dir / "pictures" / (a + "-" + h2 + ".bin")));
  EXPECT_TRUE(fs::exists(dir / "pictures" / (b + "-" + h1 + ".bin")));
  EXPECT_EQ(fs::file_size(dir / "pictures" / (a + "-" + h2 + ".bin")), 3u);
  pictures_cache_prune(c(), b);
  EXPECT_FALSE(fs::exists(dir / "pictures" / (b + "-" + h1 + ".bin")));

  presence_cache_clear(c());
  *c().presence.lock() = PresenceTicketCache{{1, 2}, 0};
  presence_cache_clear(c());
  EXPECT_FALSE(c().presence.lock()->has_value());
}

TEST(CommandResult, OneObjectSaysWhetherItWorked) {
  auto text = [](const json::Value& v) { return json::to_text(v); };
  json::Value with_ok;
  with_ok.set("ok", false);
  with_ok.set("n", 1);
  struct Row {
    tl::expected<json::Value, AccountError> in;
    std::string out;
  } rows[] = {
      {json::Value(json::Object{}), R"({"ok":true})"},
      {json::Value(json::Array{json::Value(1)}), R"({"ok":true})"},
      {json::Value(std::string("x")), R"({"ok":true})"},
      {with_ok, R"({"n":1,"ok":true})"},
      {tl::unexpected(account_error_from_kind("busy")), R"({"error":"busy","ok":false})"},
  };
  for (auto& row : rows) EXPECT_EQ(text(api_result_to_json(row.in)), row.out);
  EXPECT_EQ(text(api_result_to_json_2({})), R"({"ok":true})");
  EXPECT_EQ(text(api_result_to_json_key_status(KeyStoreStatus(key_store::Locked{"123 456", true}))),
            R"({"code":"123 456","ok":true,"recovery":true,"state":"locked"})");
  EXPECT_EQ(text(api_result_to_json_of<Stored>(Stored{{1}})), R"({"ok":true,"wrapped_key":"AQ=="})");
  EXPECT_EQ(text(api_result_to_json_sign_in(SignIn{"c", true})), R"({"challenge":"c","ok":true,"totpRequired":true})");
  AccountError full{"stale", 9, 4, "dev"};
  EXPECT_EQ(text(api_result_to_json_qr_status(tl::unexpected(full))),
            R"({"device":"dev","error":"stale","ok":false,"retryAfterS":9,"version":4})");
}

}  // namespace
}  // namespace quil::account
