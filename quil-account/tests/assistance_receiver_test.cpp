// The receiving computer's assistance state, the service address check and the reply checks.
#include <gtest/gtest.h>

#include <korvex/engine.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "quil/account/assistance_checks.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account/device_identity.h"
#include "quil/base/hex.h"

using namespace quil;
using namespace quil::account;

namespace {

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

// A temporary folder removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quil-assist-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// An engine identity folder and its public key.
struct EngineIdentity {
  TempDir dir;
  std::array<uint8_t, 32> pk{};
  EngineIdentity() { EXPECT_EQ(identity_public_key(dir.path.c_str(), pk.data()), 0); }
};

const std::string kAddress = "https://acct.example";
const std::array<uint8_t, 32> kNonce = filled(0x5a);

std::string kind(const AccountError& e) { return e.kind; }

SecretBytes secret_text(const std::string& s) { return SecretBytes(s.data(), s.size()); }

}  // namespace

TEST(AssistanceServiceAddress, Table) {
  const std::string long_base = "https://acct.example/";
  const struct {
    std::string text;
    std::string result;  // the kept text, or "damaged"
  } rows[] = {
      {"https://acct.example///", "https://acct.example"},
      {"https://acct.example:8443/api/", "https://acct.example:8443/api"},
      {"HTTPS://Acct.Example", "HTTPS://Acct.Example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"http://acct.example", "damaged"},          // tokens would cross the network in clear
      {"http://127.0.0.1.acct.example", "damaged"},
      {"http://10.0.0.1", "damaged"},
      {"ftp://acct.example", "damaged"},
      {"wss://acct.example", "damaged"},
      {"https://user@acct.example", "damaged"},
      {"https://user:pw@acct.example", "damaged"},
      {"https://acct.example/?a=1", "damaged"},
      {"https://acct.example?", "damaged"},
      {"https://acct.example/#top", "damaged"},
      {"https://acct.example#", "damaged"},
      {"acct.example", "damaged"},
      {"https://", "damaged"},
      {"https:///path", "https:///path"},  // extra slashes before the host are skipped, as URL parsers do
      {"https://acct example", "damaged"},
      {"", "damaged"},
      {"///", "damaged"},
      {long_base + std::string(2048 - long_base.size(), 'p') + "//", long_base + std::string(2048 - long_base.size(), 'p')},
      {long_base + std::string(2049 - long_base.size(), 'p') + "/", "damaged"},
  };
  for (const auto& r : rows) {
    auto got = api_check_service_address(r.text);
    EXPECT_EQ(got ? *got : kind(got.error()), r.result) << r.text;
  }
}

TEST(AssistanceReceiver, SignedWithTheEngineIdentity) {
  EngineIdentity engine;
  auto st = assistance_receiver_sign(kAddress + "/", "1.0.59", kNonce, engine.pk, "PC", "windows", engine.dir.path);
  ASSERT_TRUE(st) << st.error().kind;
  EXPECT_EQ(st->service_address, kAddress);
  EXPECT_EQ(st->connection.base, kAddress);
  EXPECT_TRUE(assistance_verify_signature(engine.pk, st->statement, st->signature));
  EXPECT_FALSE(st->held);
  EXPECT_FALSE(st->flag);

  // The statement carries the fresh identity's jkt and the digests of the two secrets.
  const std::string jkt = device_jwk_thumbprint(*st->connection.identity);
  EXPECT_EQ(st->statement, assistance_receiver_statement({kAddress, jkt, kNonce, engine.pk,
                                                          sha256(st->discovery_secret),
                                                          sha256(st->report_capability), "PC", "windows"}));
  EXPECT_FALSE(st->discovery_secret == st->report_capability);

  // The create body carries the secrets' forms the server expects and the 88-character proof.
  const std::string body = assistance_create_body(*st);
  EXPECT_NE(body.find("\"discovery_secret\":\"" + hex_encode(st->discovery_secret.span()) + "\""), std::string::npos);
  EXPECT_NE(body.find("\"report_hash\":\"" + hex_encode(sha256(st->report_capability)) + "\""), std::string::npos);
  EXPECT_EQ(body.find(hex_encode(st->report_capability.span())), std::string::npos);
}

TEST(AssistanceReceiver, Refusals) {
  EngineIdentity engine, other;
  const auto sign = [&](std::string_view address, std::string_view name, std::string_view platform,
                        const std::array<uint8_t, 32>& host_key, const std::string& dir) {
    auto st = assistance_receiver_sign(address, "1", kNonce, host_key, name, platform, dir);
    return st ? std::string("ok") : st.error().kind;
  };
  EXPECT_EQ(sign(kAddress, "PC", "windows", other.pk, engine.dir.path), "damaged");  // another engine key
  EXPECT_EQ(sign(kAddress, "PC", "windows", engine.pk, std::string(600, 'd')), "native-proof");
  // Name and platform are refused before the address is looked at.
  EXPECT_EQ(sign("ftp://x", std::string(81, 'n'), "windows", engine.pk, engine.dir.path), "bad-request");
  EXPECT_EQ(sign("ftp://x", "", "windows", engine.pk, engine.dir.path), "bad-request");
  EXPECT_EQ(sign("ftp://x", "PC", "Windows", engine.pk, engine.dir.path), "bad-request");
  EXPECT_EQ(sign("ftp://x", "PC", "windows", engine.pk, engine.dir.path), "damaged");
  EXPECT_EQ(sign(kAddress, std::string(80, 'n'), "linux", engine.pk, engine.dir.path), "ok");

  // A worker's signature that does not check drops the state.
  auto st = assistance_receiver_proof(kAddress, "1", kNonce, engine.pk, "PC", "macos");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signature, (std::array<uint8_t, 64>{}));
  uint8_t sig[64];
  ASSERT_EQ(identity_sign(other.dir.path.c_str(), st->statement.data(), st->statement.size(), sig), 0);
  EXPECT_EQ(assistance_check_signed_record(std::move(*st), sig).error().kind, "damaged");
}

TEST(AssistanceReceiver, TwoStatesDiffer) {
  EngineIdentity engine;
  auto a = assistance_receiver_proof(kAddress, "1", kNonce, engine.pk, "PC", "windows");
  auto b = assistance_receiver_proof(kAddress, "1", kNonce, engine.pk, "PC", "windows");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->connection.identity->public_key(), b->connection.identity->public_key());
  EXPECT_NE(device_jwk_thumbprint(*a->connection.identity), device_jwk_thumbprint(*b->connection.identity));
  EXPECT_FALSE(a->discovery_secret == b->discovery_secret);
  EXPECT_FALSE(a->report_capability == b->report_capability);
  EXPECT_NE(a->statement, b->statement);
}

TEST(AssistanceReceiver, ClaimsReadinessAndReports) {
  EngineIdentity engine;
  auto st = assistance_receiver_sign(kAddress, "1", kNonce, engine.pk, "PC", "windows", engine.dir.path);
  ASSERT_TRUE(st);
  HeldClaim claim;
  claim.id = "11111111-1111-4111-8111-111111111111";
  claim.claim_id = "22222222-2222-4222-8222-222222222222";
  claim.authority_nonce = kNonce;
  claim.host_key = engine.pk;

  EXPECT_EQ(assistance_claim_ref(*st).error().kind, "not-found");
  EXPECT_EQ(assistance_claim_check(*st, claim).error().kind, "not-found");
  EXPECT_EQ(assistance_report_draft(*st, claim, 1, "").error().kind, "not-found");
  st->held = Created{claim.id, "012345678", 2000};
  EXPECT_EQ(assistance_claim_ref(*st).value().get().code, "012345678");
  EXPECT_TRUE(assistance_claim_check(*st, claim));
  for (auto edit : std::initializer_list<std::function<void(HeldClaim&)>>{
           [](HeldClaim& c) { c.host_key[0] ^= 1; }, [](HeldClaim& c) { c.authority_nonce[31] ^= 1; },
           [](HeldClaim& c) { c.id[0] = '3'; }}) {
    HeldClaim other = claim;
    edit(other);
    EXPECT_EQ(assistance_claim_check(*st, other).error().kind, "damaged");
    EXPECT_EQ(assistance_report_draft(*st, other, 1, "").error().kind, "damaged");
  }

  const ReadyWire ready{claim.id, claim.claim_id, true, 2000};
  EXPECT_EQ(assistance_match_record(ready, claim.id, claim.claim_id, 2000, 1999).value(), true);
  EXPECT_EQ(assistance_match_record(ready, claim.id, claim.claim_id, 2000, 2000).error().kind, "expired");
  EXPECT_EQ(assistance_match_record(ready, claim.id, claim.claim_id, 2001, 1000).error().kind, "damaged");
  std::string upper = claim.claim_id;
  upper[0] = 'A';
  EXPECT_EQ(assistance_match_record({claim.id, "a" + claim.claim_id.substr(1), true, 2000}, claim.id,
                                    "A" + claim.claim_id.substr(1), 2000, 1000)
                .error()
                .kind,
            "damaged");
  EXPECT_TRUE(ready_confirmed(ready, claim.id, claim.claim_id, 2000, 1000));
  EXPECT_EQ(ready_confirmed({claim.id, claim.claim_id, false, 2000}, claim.id, claim.claim_id, 2000, 1000).error().kind,
            "damaged");
  EXPECT_EQ(assistance_match_record({claim.id, claim.claim_id, false, 2000}, claim.id, claim.claim_id, 2000, 1000).value(),
            false);

  auto draft = assistance_report_draft(*st, claim, 3, std::string(2000, 'd'));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->id, claim.id);
  EXPECT_EQ(draft->claim_id, claim.claim_id);
  EXPECT_EQ(draft->details.size(), 2000u);
  EXPECT_EQ(draft->authority_nonce, kNonce);
  EXPECT_EQ(draft->category, 3u);
  EXPECT_EQ(assistance_report_draft(*st, claim, 3, std::string(2001, 'd')).error().kind, "bad-request");
  // The body carries the capability itself, whose digest went out when the request was made.
  draft->details = "x";
  EXPECT_EQ(assistance_report_body(*st, *draft, ""),
            R"({"claim_id":")" + claim.claim_id + R"(","report_id":")" + draft->report_id + R"(","report_cap":")" +
                hex_encode(st->report_capability.span()) + R"(","claimed":"","details":"x"})");
  for (int i = 0; i < 64; ++i) {
    const std::string id = assistance_report_draft(*st, claim, 0, "").value().report_id;
    ASSERT_TRUE(assistance_is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(assistance_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(assistance_uuid_v4(std::array<uint8_t, 16>{}), "00000000-0000-4000-8000-000000000000");
}

TEST(AssistanceReplyChecks, CreatedAndReportAck) {
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  constexpr int64_t now = 1'000'000;
  const struct {
    Created c;
    bool ok;
  } rows[] = {
      {{id, "012345678", now + 1}, true},
      {{id, "012345678", now + 660}, true},
      {{id, "012345678", now}, false},
      {{id, "012345678", now + 661}, false},
      {{id, "012345678", -1}, false},
      {{id, "112345678", now + 1}, false},
      {{id, "01234567", now + 1}, false},
      {{id, "0123456789", now + 1}, false},
      {{"123E4567-E89B-12D3-A456-426614174000", "012345678", now + 1}, false},
      {{"123e4567e89b12d3a456426614174000", "012345678", now + 1}, false},
      {{"00000000-0000-0000-0000-000000000000", "012345678", now + 1}, false},
  };
  for (const auto& r : rows) {
    auto got = created_check(r.c, now);
    EXPECT_EQ(got ? "ok" : got.error().kind, r.ok ? "ok" : "damaged") << r.c.id << " " << r.c.code << " " << r.c.expires_at;
  }
  EXPECT_FALSE(created_check({id, "012345678", INT64_MAX}, INT64_MIN + 1));  // no overflow

  EXPECT_TRUE(report_ack_check({"r", "c", 1}, "r", "c"));
  EXPECT_EQ(report_ack_check({"r", "c", 0}, "r", "c").error().kind, "damaged");
  EXPECT_EQ(report_ack_check({"r2", "c", 5}, "r", "c").error().kind, "damaged");
  EXPECT_EQ(report_ack_check({"r", "c2", 5}, "r", "c").error().kind, "damaged");

  EXPECT_EQ(assistance_caps_from_reply(200, R"({"guest_v1":true,"ttl_seconds":600})").value(),
            (AssistanceCapabilities{true, 600}));
  EXPECT_EQ(assistance_caps_from_reply(503, R"({"guest_v1":true,"ttl_seconds":600})").error().kind, "unavailable");
  EXPECT_EQ(assistance_caps_from_reply(200, R"({"guest_v1":true})").error().kind, "network");
}

TEST(AssistanceReplyChecks, PreviewAndLocated) {
  constexpr int64_t now = 1'000'000;
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  const PreviewWire good{uuid, "p", std::string(64, 'a'), std::string(64, 'b'), "PC", "windows", "me", uuid, "myjkt",
                         now + 600};
  using Edit = std::function<void(PreviewWire&)>;
  const struct {
    const char* name;
    Edit edit;
    bool ok;
  } rows[] = {
      {"as sent", [](PreviewWire&) {}, true},
      {"name of 80", [](PreviewWire& p) { p.name = std::string(80, 'n'); }, true},
      {"preview of 128", [](PreviewWire& p) { p.preview = std::string(128, 'p'); }, true},
      {"name of 81", [](PreviewWire& p) { p.name = std::string(81, 'n'); }, false},
      {"empty name", [](PreviewWire& p) { p.name.clear(); }, false},
      {"preview of 129", [](PreviewWire& p) { p.preview = std::string(129, 'p'); }, false},
      {"empty preview", [](PreviewWire& p) { p.preview.clear(); }, false},
      {"Windows", [](PreviewWire& p) { p.platform = "Windows"; }, false},
      {"host key upper case", [](PreviewWire& p) { p.host_key = std::string(64, 'B'); }, false},
      {"nonce short", [](PreviewWire& p) { p.authority_nonce.pop_back(); }, false},
      {"id not a uuid", [](PreviewWire& p) { p.id = "x"; }, false},
      {"session not a uuid", [](PreviewWire& p) { p.helper_session = "x"; }, false},
      {"another account", [](PreviewWire& p) { p.helper_account = "Me"; }, false},
      {"another jkt", [](PreviewWire& p) { p.helper_jkt = "other"; }, false},
      {"expired", [](PreviewWire& p) { p.expires_at = now; }, false},
      {"too far", [](PreviewWire& p) { p.expires_at = now + 661; }, false},
  };
  for (const auto& r : rows) {
    PreviewWire p = good;
    r.edit(p);
    auto got = preview_check(p, "me", "myjkt", now);
    EXPECT_EQ(got ? "ok" : got.error().kind, r.ok ? "ok" : "damaged") << r.name;
  }

  const auto located = [&](auto edit) {
    LocatedWire l{good.id, uuid, good.host_key, {secret_text(std::string(64, 'c')), good.host_key},
                  good.expires_at};
    edit(l);
    return l;
  };
  constexpr uint64_t mono = 5'000'000, deadline = 9'000'000;
  auto keys = located_check(located([](LocatedWire&) {}), good, now, deadline, mono);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->host_key, filled(0xbb));
  EXPECT_TRUE(keys->pair_secret == Key32(filled(0xcc)));
  using LEdit = std::function<void(LocatedWire&)>;
  const std::pair<const char*, LEdit> refused[] = {
      {"another id", [](LocatedWire& l) { l.id[0] = '0'; }},
      {"claim id not a uuid", [](LocatedWire& l) { l.claim_id = "c"; }},
      {"pair names another host", [](LocatedWire& l) { l.pair.host_key = std::string(64, 'd'); }},
      {"host key changed", [](LocatedWire& l) { l.host_key = l.pair.host_key = std::string(64, 'd'); }},
      {"expiry one later", [](LocatedWire& l) { l.expires_at += 1; }},
      {"secret not hex", [](LocatedWire& l) { l.pair.secret = secret_text(std::string(64, 'C')); }},
  };
  for (const auto& [name, edit] : refused)
    EXPECT_EQ(located_check(located(edit), good, now, deadline, mono).error().kind, "damaged") << name;
  EXPECT_EQ(located_check(located([](LocatedWire&) {}), good, now, deadline, deadline).error().kind, "damaged");
  EXPECT_EQ(located_check(located([](LocatedWire&) {}), good, good.expires_at, deadline, mono).error().kind, "damaged");
}

TEST(AssistanceReplyChecks, Status) {
  const std::array<uint8_t, 32> host_key = filled(0x11);
  auto st = assistance_receiver_proof(kAddress, "1", kNonce, host_key, "PC", "windows");
  ASSERT_TRUE(st);
  const std::string id = "11111111-1111-4111-8111-111111111111";
  StatusWire pending{id, "pending", hex_encode(kNonce), hex_encode(host_key), "PC", "windows", 2000};
  EXPECT_EQ(status_check(pending, *st).error().kind, "not-found");  // nothing held yet
  st->held = Created{id, "012345678", 2000};

  StatusWire claimed = pending;
  claimed.state = "claimed";
  claimed.claim_id = "22222222-2222-4222-8222-222222222222";
  claimed.helper_account = "33333333-3333-4333-8333-333333333333";
  claimed.helper_session = "44444444-4444-4444-8444-444444444444";
  claimed.helper_jkt = "jkt";
  claimed.helper_email = "h@example.org";
  claimed.viewer_key = hex_encode(filled(0x22));
  auto ok = status_check(claimed, *st);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->claim);
  EXPECT_EQ(ok->claim->viewer_key, filled(0x22));
  EXPECT_EQ(ok->claim->authority_nonce, kNonce);
  EXPECT_EQ(ok->claim->helper_auth_session, claimed.helper_session);

  using Edit = std::function<void(StatusWire&)>;
  const struct {
    const char* name;
    const StatusWire& base;
    Edit edit;
    bool ok;
  } rows[] = {
      {"pending, no claim", pending, [](StatusWire&) {}, true},
      {"ended, no claim", pending, [](StatusWire& s) { s.state = "ended"; }, true},
      {"claimed without a claim", pending, [](StatusWire& s) { s.state = "claimed"; }, false},
      {"approved without a claim", pending, [](StatusWire& s) { s.state = "approved"; }, false},
      {"a helper member without a claim", pending, [](StatusWire& s) { s.helper_email = "h@x"; }, false},
      {"pending with a claim", claimed, [](StatusWire& s) { s.state = "pending"; }, false},
      {"unknown state", pending, [](StatusWire& s) { s.state = "open"; }, false},
      {"another id", pending, [](StatusWire& s) { s.id[0] = '9'; }, false},
      {"another nonce", pending, [](StatusWire& s) { s.authority_nonce[0] = 'a'; }, false},
      {"nonce in upper case", pending,
       [](StatusWire& s) {
         for (char& c : s.authority_nonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"host key of 63 digits", pending, [](StatusWire& s) { s.host_key.pop_back(); }, false},
      {"another expiry", pending, [](StatusWire& s) { s.expires_at = 2001; }, false},
      {"another name", pending, [](StatusWire& s) { s.name = "PC2"; }, false},
      {"another platform", pending, [](StatusWire& s) { s.platform = "linux"; }, false},
      {"e-mail of 320 bytes", claimed, [](StatusWire& s) { s.helper_email = std::string(320, 'e'); }, true},
      {"e-mail of 321 bytes", claimed, [](StatusWire& s) { s.helper_email = std::string(321, 'e'); }, false},
      {"jkt of 129 bytes", claimed, [](StatusWire& s) { s.helper_jkt = std::string(129, 'j'); }, false},
      {"device name of 257 bytes", claimed, [](StatusWire& s) { s.helper_device_name = std::string(257, 'd'); },
       false},
      {"claim id in upper case", claimed, [](StatusWire& s) { s.claim_id[0] = 'A'; }, false},
      {"helper session not a UUID", claimed, [](StatusWire& s) { s.helper_session = "s"; }, false},
      {"no viewer key", claimed, [](StatusWire& s) { s.viewer_key.clear(); }, false},
  };
  for (const auto& r : rows) {
    StatusWire s = r.base;
    r.edit(s);
    auto got = status_check(s, *st);
    EXPECT_EQ(got ? "ok" : got.error().kind, r.ok ? "ok" : "damaged") << r.name;
  }
}
