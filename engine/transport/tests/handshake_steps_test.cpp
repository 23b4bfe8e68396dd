// The handshake's datagrams, key schedule and both sides' cryptographic steps, run in memory without
// an endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "handshake_steps.h"
#include "harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

kvx::IdentityKeys make_identity() {
  kvx::IdentityKeys k{};
  const std::string dir = kvxtest::temp_dir();
  EXPECT_EQ(kvx::identity_load_or_create((dir + "/identity.key").c_str(), &k), 0);
  return k;
}

// Both ends of one handshake, driven step by step.
struct Exchange {
  kvx::IdentityKeys viewer_id = make_identity(), host_id = make_identity();
  kvx::HsMaterial v{}, h{};
  uint8_t hello[kvx::kHelloPayloadMax];
  size_t hello_len = 0;
  kvx::Hello parsed_hello{};

  Exchange() { EXPECT_EQ(kvx::crypto_ready(), 0); }

  void viewer_hello(uint8_t mode, uint64_t node_id = 4242, const char* name = "viewer-pc") {
    kvx::Hello hl{};
    hl.version = kvx::kProtocolVersion;
    hl.mode = mode;
    kvx::x25519_keypair(v.eph_public, v.eph_secret);
    kvx::random_bytes(v.viewer_nonce, 16);
    std::memcpy(hl.eph, v.eph_public, 32);
    std::memcpy(hl.nonce, v.viewer_nonce, 16);
    std::memcpy(hl.identity, viewer_id.ed_public, 32);
    hl.node_id = v.viewer_node_id = node_id;
    hl.name_len = static_cast<uint8_t>(std::strlen(name));
    std::memcpy(hl.name, name, hl.name_len);
    hello_len = kvx::hello_build(hello, hl);
    ASSERT_TRUE(kvx::hello_parse(hello, hello_len, &parsed_hello));
  }

  // The host answers; returns the answer payload.
  Bytes host_answer(uint8_t mode, const uint8_t prs[32], uint64_t host_number = 777) {
    const uint8_t salt[16] = {9, 9, 9};
    h.viewer_node_id = parsed_hello.node_id;
    EXPECT_EQ(kvx::hs_host_answer(h, parsed_hello, host_id, host_number, mode, salt, 2, 32768, prs), 0);
    return Bytes(h.answer, h.answer + h.answer_len);
  }

  // The viewer confirms; returns the confirmation payload.
  Bytes viewer_confirm(const Bytes& answer, const uint8_t prs[32], const Bytes& extra = {}) {
    kvx::Answer a{};
    EXPECT_EQ(kvx::answer_parse(answer.data(), answer.size(), &a), kvx::AnswerRead::accepted);
    uint8_t out[kvx::kConfirmPayloadMax];
    size_t n = 0;
    EXPECT_EQ(kvx::hs_viewer_confirm(v, hello, hello_len, a, answer.data(), answer.size(), prs, viewer_id,
                                     extra.empty() ? nullptr : extra.data(), extra.size(), out, &n),
              kvx::ConfirmBuild::ok);
    return Bytes(out, out + n);
  }

  bool host_verify(const Bytes& confirm, Bytes* extra_out = nullptr) {
    kvx::Confirm cf{};
    EXPECT_TRUE(kvx::confirm_parse(confirm.data(), confirm.size(), &cf));
    uint8_t extra[256];
    uint32_t n = 0;
    const bool ok = kvx::hs_host_verify(h, hello, hello_len, cf, host_id, viewer_id.ed_public, extra, &n);
    if (extra_out) *extra_out = Bytes(extra, extra + n);
    return ok;
  }
};

TEST(HandshakeSteps, BothModesReachTheSameKeysAndCode) {
  struct Case {
    uint8_t mode;
    bool viewer_knows_password;
    bool match;
  } cases[] = {{kvx::kModePassword, true, true}, {kvx::kModeRequest, false, true}, {kvx::kModePassword, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode) * 10 + c.viewer_knows_password);
    Exchange x;
    uint8_t host_prs[32], viewer_prs[32];
    kvx::random_bytes(host_prs, 32);
    if (c.mode == kvx::kModeRequest)
      std::memset(viewer_prs, 0, 32);
    else if (c.viewer_knows_password)
      std::memcpy(viewer_prs, host_prs, 32);
    else
      kvx::random_bytes(viewer_prs, 32);
    x.viewer_hello(c.mode);
    Bytes answer = x.host_answer(c.mode, host_prs);
    ASSERT_EQ(answer.size(), kvx::kAnswerPayload);
    Bytes confirm = x.viewer_confirm(answer, viewer_prs);
    EXPECT_EQ(confirm.size(), kvx::kConfirmFixed);
    ASSERT_EQ(x.host_verify(confirm), c.match);
    if (!c.match) {
      EXPECT_FALSE(x.h.keys_ready);
      continue;
    }
    EXPECT_TRUE(kvx::hs_viewer_check_ok(x.v, x.h.ok_mac));
    uint8_t wrong_mac[32];
    std::memcpy(wrong_mac, x.h.ok_mac, 32);
    wrong_mac[31] ^= 1;
    EXPECT_FALSE(kvx::hs_viewer_check_ok(x.v, wrong_mac));

    EXPECT_EQ(0, std::memcmp(&x.v.keys, &x.h.keys, sizeof x.v.keys));  // all seven outputs
    char vc[8], hc[8];
    kvx::hs_confirm_code(x.v, vc);
    kvx::hs_confirm_code(x.h, hc);
    EXPECT_STREQ(vc, hc);
    EXPECT_EQ(std::strlen(vc), 7u);
    // The scalar is wiped once used; the share stays.
    EXPECT_EQ(Bytes(x.h.cpace, x.h.cpace + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(x.v.cpace, x.v.cpace + 32), Bytes(32, 0));
  }
}

TEST(HandshakeSteps, AnAlteredExchangeDoesNotVerify) {
  // Every byte of the hello and the answer is bound into the MAC; so is the viewer's node id
  // (associated data) and the viewer's identity (the third agreement).
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(variant);
    Exchange x;
    uint8_t prs[32] = {5};
    x.viewer_hello(kvx::kModePassword);
    Bytes answer = x.host_answer(kvx::kModePassword, prs);
    if (variant == 0) answer[100] ^= 1;  // the salt, as a man in the middle might change it
    Bytes confirm = x.viewer_confirm(answer, prs);
    if (variant == 1) x.h.viewer_node_id ^= 1;  // the notice announced another node id
    if (variant == 2) x.viewer_id = make_identity();
    if (variant == 3) confirm[40] ^= 1;  // the MAC
    EXPECT_FALSE(x.host_verify(confirm));
  }
}

TEST(HandshakeSteps, ExtraDataTravelsSealed) {
  Exchange x;
  const uint8_t prs[32] = {};
  x.viewer_hello(kvx::kModeRequest);
  Bytes answer = x.host_answer(kvx::kModeRequest, prs);
  Bytes extra(51, 0);
  extra[50] = 1;  // the agent bit
  Bytes confirm = x.viewer_confirm(answer, prs, extra);
  ASSERT_EQ(confirm.size(), 64u + 51 + 16);
  Bytes got;
  ASSERT_TRUE(x.host_verify(confirm, &got));
  EXPECT_EQ(got, extra);

  // A sealed part that does not open still proves the viewer; it just carries nothing.
  Exchange y;
  y.viewer_hello(kvx::kModeRequest);
  answer = y.host_answer(kvx::kModeRequest, prs);
  confirm = y.viewer_confirm(answer, prs, Bytes(256, 7));
  EXPECT_EQ(confirm.size(), kvx::kConfirmPayloadMax);
  confirm.back() ^= 1;
  ASSERT_TRUE(y.host_verify(confirm, &got));
  EXPECT_TRUE(got.empty());
}

TEST(HandshakeSteps, ExtraSealingLimits) {
  uint8_t key[32] = {1}, hv[64] = {2}, out[300], back[256];
  const Bytes one(1, 0x11), max(256, 0x22), over(257, 0x33);
  EXPECT_EQ(kvx::extra_seal(out, one.data(), 0, key, hv), -1);
  EXPECT_EQ(kvx::extra_seal(out, over.data(), over.size(), key, hv), -1);
  ASSERT_EQ(kvx::extra_seal(out, max.data(), max.size(), key, hv), 272);
  EXPECT_EQ(kvx::extra_open(back, out, 272, key, hv), 256);
  EXPECT_EQ(kvx::extra_open(back, out, 273, key, hv), -1);
  EXPECT_EQ(kvx::extra_open(back, out, 16, key, hv), -1);
  hv[0] ^= 1;  // bound to the handshake value
  EXPECT_EQ(kvx::extra_open(back, out, 272, key, hv), -1);
}

TEST(KeySchedule, SevenDistinctOutputsThatFollowEveryInput) {
  uint8_t hv[64] = {1}, isk[64] = {2}, dh[3][32] = {{3}, {4}, {5}};
  kvx::HandshakeKeys k{}, again{};
  ASSERT_EQ(kvx::key_schedule(&k, hv, isk, dh), 0);
  ASSERT_EQ(kvx::key_schedule(&again, hv, isk, dh), 0);
  EXPECT_EQ(0, std::memcmp(&k, &again, sizeof k));
  std::set<Bytes> keys = {Bytes(k.viewer_confirm, k.viewer_confirm + 32), Bytes(k.host_confirm, k.host_confirm + 32),
                          Bytes(k.loss, k.loss + 32), Bytes(k.host_ticket, k.host_ticket + 32),
                          Bytes(k.pair, k.pair + 32), Bytes(k.v2h.key, k.v2h.key + 32),
                          Bytes(k.h2v.key, k.h2v.key + 32)};
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_NE(Bytes(k.v2h.iv, k.v2h.iv + 12), Bytes(k.h2v.iv, k.h2v.iv + 12));

  uint8_t* inputs[] = {hv, isk, dh[0], dh[1], dh[2]};
  for (uint8_t* in : inputs) {
    in[7] ^= 0x80;
    kvx::HandshakeKeys changed{};
    ASSERT_EQ(kvx::key_schedule(&changed, hv, isk, dh), 0);
    EXPECT_NE(0, std::memcmp(changed.pair, k.pair, 32));
    EXPECT_NE(0, std::memcmp(&changed.h2v, &k.h2v, sizeof k.h2v));
    in[7] ^= 0x80;
  }
}

TEST(KeySchedule, ConfirmationCodeIsAlwaysSevenCharacters) {
  const std::pair<uint32_t, const char*> cases[] = {
      {42'007, "042 007"}, {0, "000 000"}, {999'999, "999 999"}, {1'000, "001 000"}, {5, "000 005"}};
  for (auto [n, text] : cases) {
    char out[8];
    kvx::confirm_code_format(n, out);
    EXPECT_STREQ(out, text);
  }
  for (int i = 0; i < 50; ++i) {
    uint8_t key[32], hv[64];
    kvx::random_bytes(key, 32);
    kvx::random_bytes(hv, 64);
    char out[8];
    kvx::sess_confirm_code(out, key, hv);
    ASSERT_EQ(std::strlen(out), 7u);
    EXPECT_EQ(out[3], ' ');
  }
}

TEST(KeySchedule, ChannelIdAndSidLayout) {
  uint8_t host[32], ve[32], he[32], ci[114];
  std::memset(host, 0xaa, 32);
  std::memset(ve, 0xbb, 32);
  std::memset(he, 0xcc, 32);
  ASSERT_EQ(kvx::hs_channel_id(ci, 0x0102030405060708ull, host, ve, he), 114u);
  EXPECT_EQ(kvx::get_u64(ci + 10), 0x0102030405060708ull);
  EXPECT_EQ(ci[18], 0xaa);
  EXPECT_EQ(ci[49], 0xaa);
  EXPECT_EQ(ci[50], 0xbb);
  EXPECT_EQ(ci[82], 0xcc);
  EXPECT_EQ(ci[113], 0xcc);
  uint8_t vn[16] = {1}, hn[16] = {2}, sid[32], sid2[32];
  kvx::sess_cpace_sid(sid, vn, hn);
  kvx::sess_cpace_sid(sid2, hn, vn);
  EXPECT_NE(0, std::memcmp(sid, sid2, 32));  // the order of the nonces counts
}

TEST(HandshakeWire, HelloRoundTripAndNameLimit) {
  kvx::Hello h{};
  h.version = 1;
  h.mode = 2;
  h.eph[0] = 0xe1;
  h.nonce[15] = 0x17;
  h.identity[31] = 0x1d;
  h.node_id = 123456789;
  h.name_len = 9;
  std::memcpy(h.name, "viewer-pc", 9);
  uint8_t p[kvx::kHelloPayloadMax];
  const size_t n = kvx::hello_build(p, h);
  ASSERT_EQ(n, 100u);
  kvx::Hello back{};
  ASSERT_TRUE(kvx::hello_parse(p, n, &back));
  EXPECT_EQ(0, std::memcmp(&back, &h, sizeof h));
  EXPECT_FALSE(kvx::hello_parse(p, n - 1, &back));  // short: the name runs past the end
  EXPECT_FALSE(kvx::hello_parse(p, 90, &back));

  // A name length above 32 is read as its first 32 bytes.
  Bytes long_hello(p, p + kvx::kHelloFixed);
  long_hello[90] = 40;
  long_hello.insert(long_hello.end(), 40, 'n');
  ASSERT_TRUE(kvx::hello_parse(long_hello.data(), long_hello.size(), &back));
  EXPECT_EQ(back.name_len, 32);
  EXPECT_EQ(std::string(back.name), std::string(32, 'n'));
  EXPECT_LE(kvx::kDatagramHeader + kvx::kHelloPayloadMax, 132u);
}

// The password question's mark follows the name, and its hello is never longer than a hello with a
// full name; a hello read no further than the name (as an older host reads it) is a plain password one.
TEST(HandshakeWire, APasswordQuestionIsMarkedAfterTheName) {
  kvx::Hello h{};
  h.version = 1;
  h.mode = 1;
  h.probe = true;
  h.name_len = 32;
  std::memset(h.name, 'n', 32);
  uint8_t p[kvx::kHelloPayloadMax];
  const size_t n = kvx::hello_build(p, h);
  ASSERT_EQ(n, kvx::kHelloPayloadMax);
  EXPECT_EQ(p[90], 31);
  kvx::Hello back{};
  ASSERT_TRUE(kvx::hello_parse(p, n, &back));
  EXPECT_TRUE(back.probe);
  EXPECT_EQ(back.mode, 1);
  EXPECT_EQ(std::string(back.name), std::string(31, 'n'));

  h.probe = false;
  const size_t plain = kvx::hello_build(p, h);
  ASSERT_EQ(plain, kvx::kHelloPayloadMax);
  ASSERT_TRUE(kvx::hello_parse(p, plain, &back));
  EXPECT_FALSE(back.probe);
  // Anything else after the name is no mark; nor is a byte past a name longer than 32 bytes.
  h.name_len = 5;
  Bytes other(p, p + kvx::hello_build(p, h));
  other.push_back(7);
  ASSERT_TRUE(kvx::hello_parse(other.data(), other.size(), &back));
  EXPECT_FALSE(back.probe);
  Bytes long_hello(p, p + kvx::kHelloFixed);
  long_hello[90] = 33;
  long_hello.insert(long_hello.end(), 33, kvx::kHelloProbeMark);
  ASSERT_TRUE(kvx::hello_parse(long_hello.data(), long_hello.size(), &back));
  EXPECT_FALSE(back.probe);
}

TEST(HandshakeWire, AnswerForms) {
  uint8_t refusal[16];
  ASSERT_EQ(kvx::answer_refusal_build(refusal, 0x55, kvx::kAnswerLocked, 46), 16u);
  EXPECT_EQ(refusal[0], kvx::kDgAnswer);
  EXPECT_EQ(kvx::get_u64(refusal + 1), 0x55u);
  kvx::Answer a{};
  ASSERT_EQ(kvx::answer_parse(refusal + 9, 7, &a), kvx::AnswerRead::refused);
  EXPECT_EQ(a.refusal, kvx::kAnswerLocked);
  EXPECT_EQ(a.wait_seconds, 46u);
  ASSERT_EQ(kvx::answer_parse(refusal + 9, 5, &a), kvx::AnswerRead::refused);  // the u32 is read when present
  EXPECT_EQ(a.wait_seconds, 0u);
  EXPECT_EQ(kvx::answer_parse(refusal + 9, 2, &a), kvx::AnswerRead::ignore);

  kvx::Answer in{};
  in.version = 1;
  in.mode = 1;
  in.host_id = 123456;
  in.passes = 2;
  in.memory_kib = 32768;
  in.salt[0] = 0x5a;
  in.yb[31] = 0xb0;
  uint8_t p[147];
  ASSERT_EQ(kvx::answer_build(p, in), 147u);
  ASSERT_EQ(kvx::answer_parse(p, 147, &a), kvx::AnswerRead::accepted);
  EXPECT_EQ(0, std::memcmp(&a, &in, sizeof a));
  EXPECT_EQ(kvx::answer_parse(p, 146, &a), kvx::AnswerRead::ignore);
  p[0] = 2;
  EXPECT_EQ(kvx::answer_parse(p, 147, &a), kvx::AnswerRead::bad_version);
}

TEST(HandshakeWire, ConfirmationBoundsAndSmallDatagrams) {
  Bytes payload(337, 1);
  kvx::Confirm cf{};
  EXPECT_FALSE(kvx::confirm_parse(payload.data(), 63, &cf));
  EXPECT_FALSE(kvx::confirm_parse(payload.data(), 337, &cf));
  ASSERT_TRUE(kvx::confirm_parse(payload.data(), 64, &cf));
  EXPECT_EQ(cf.sealed, nullptr);
  ASSERT_TRUE(kvx::confirm_parse(payload.data(), 336, &cf));
  EXPECT_EQ(cf.sealed_len, 272u);

  uint8_t ok[41], refusal[14], waiting[10], punch[9], mac[32] = {0x77};
  EXPECT_EQ(kvx::ok_build(ok, 9, mac), 41u);
  EXPECT_EQ(ok[9], 0x77);
  EXPECT_EQ(kvx::refusal_build(refusal, 9, kvx::kReasonLocked, 0), 14u);
  EXPECT_EQ(kvx::waiting_build(waiting, 9), 10u);
  EXPECT_EQ(Bytes(waiting, waiting + 10), (Bytes{0x45, 9, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(kvx::punch_build(punch, 9), 9u);
  EXPECT_EQ(punch[0], kvx::kDgPunch);

  kvx::put_u32(refusal + 10, 30);
  const std::pair<size_t, std::pair<uint8_t, uint32_t>> reads[] = {
      {9, {0, 0}}, {10, {3, 0}}, {13, {3, 0}}, {14, {3, 30}}};
  for (auto [len, expect] : reads) {
    uint8_t reason;
    uint32_t value;
    kvx::refusal_parse(refusal, len, &reason, &value);
    EXPECT_EQ(reason, expect.first) << len;
    EXPECT_EQ(value, expect.second) << len;
  }
}

TEST(HandshakeWire, ViewerTexts) {
  const std::tuple<uint8_t, uint32_t, const char*> refusals[] = {
      {1, 0, "неверный пароль"},
      {2, 0, "удалённая сторона отклонила запрос"},
      {3, 0, "вход по паролю временно заблокирован"},
      {3, 12, "вход по паролю временно заблокирован (подождите)"},
      {4, 0, "удалённое место занято"},
      {5, 0, "запрос не подтверждён вовремя"},
      {6, 0, "удалённое место принимает только вход по паролю"},
      {7, 0, "удаленное место не пускает ИИ-агентов"},
      {0, 0, "отказано"},
      {9, 5, "отказано"},
  };
  for (auto [reason, value, text] : refusals) {
    char out[256];
    kvx::refusal_status_text(out, sizeof out, reason, value);
    EXPECT_STREQ(out, text) << int(reason);
  }
  const std::tuple<uint8_t, uint32_t, const char*> answers[] = {
      {3, 46, "слишком много неверных паролей, повторите через 46 с"},
      {4, 0, "удалённое место занято другим сеансом"},
      {2, 0, "отказано (2)"},
  };
  for (auto [code, seconds, text] : answers) {
    char out[256];
    kvx::answer_refusal_text(out, sizeof out, code, seconds);
    EXPECT_STREQ(out, text);
  }
}

// The viewer takes every cost up to 8 passes over 256 MiB, the host's own and far above it.
TEST(HandshakeWire, AnnouncedCostHasACeiling) {
  const std::tuple<uint32_t, uint32_t, bool> cases[] = {
      {2, 32768, true},  {1, 8, true},      {4, 65536, true},   {5, 32768, true},  {2, 65537, true},
      {8, 262144, true}, {9, 32768, false}, {2, 262145, false}, {9, 262145, false}, {UINT32_MAX, 8, false}};
  for (auto [passes, memory, ok] : cases) EXPECT_EQ(kvx::answer_cost_acceptable(passes, memory), ok) << passes << " " << memory;
}

}  // namespace
