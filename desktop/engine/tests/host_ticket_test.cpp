// Host tickets: the layout and every check in its order, against tickets the account server's
// issuer signs; and the strict Ed25519 verification under them, against the published edge cases.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/host_ticket.h"

using namespace quil::host;
using quil::account_server::HostTicketOrder;
using quil::account_server::host_ticket_issue;
using quil::account_server::host_ticket_resign;
using quil::account_server::test_ticket_signer;

namespace {

constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kHostId = 123'456'789;

Key32 viewer_key() {
  Key32 k;
  k.fill(7);
  return k;
}

HostTicketOrder order(std::string name = "Ann") {
  HostTicketOrder o;
  o.nonce.fill(0x5a);
  o.host_id = kHostId;
  o.viewer_pk = viewer_key();
  o.flags = 2;
  o.account_age_days = 400;
  o.name = std::move(name);
  o.not_before = kNow - 60;
  o.not_after = kNow + 600;
  return o;
}

const std::vector<TicketKey>& keys() {
  static const std::vector<TicketKey> k{{{1, 1, 1, 1, 1, 1, 1, 1}, {}}, test_ticket_signer().ticket_key()};
  return k;
}

std::string outcome(const std::vector<uint8_t>& t, uint64_t now = kNow, uint64_t host = kHostId,
                    const Key32& vk = viewer_key()) {
  auto r = ticket_verify_host(t, keys(), host, vk, now);
  if (r) return "ok " + r->name + " " + std::to_string(r->account_age_days) + (r->agent ? " agent" : "");
  return r.error() == TicketRefusal::unknown_key ? "unknown-key" : "invalid";
}

}  // namespace

TEST(HostTicket, LayoutOfAnIssuedTicket) {
  const auto t = host_ticket_issue(order(), test_ticket_signer());
  ASSERT_EQ(t.size(), 126u + 3);
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[1], 2);
  EXPECT_TRUE(std::equal(t.begin() + 2, t.begin() + 10, test_ticket_signer().key_id.begin()));
  EXPECT_EQ(quil::hex_encode(std::span(t).subspan(26, 8)), "15cd5b0700000000");  // 123456789 little-endian
  EXPECT_EQ(t[50], 2);
  EXPECT_EQ(t[51] | t[52] << 8, 400);
  EXPECT_EQ(t[53], 3);
  EXPECT_EQ(std::string(t.begin() + 54, t.begin() + 57), "Ann");
  const auto digest = ticket_device_digest(viewer_key(), std::span<const uint8_t, 16>(&t[10], 16));
  EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 16, t.begin() + 34));
  EXPECT_EQ(outcome(t), "ok Ann 400");
}

TEST(HostTicket, DeviceDigestIsSha512OfLabelKeyAndNonce) {
  std::array<uint8_t, 16> nonce;
  nonce.fill(3);
  const std::string_view label = "quil-binding";
  const Key32 vk = viewer_key();
  // Sized first and filled by copies: g++ 12 misreads inserts after the label's 12 bytes as out of bounds.
  std::vector<uint8_t> in(label.size() + vk.size() + nonce.size());
  std::copy(nonce.begin(), nonce.end(),
            std::copy(vk.begin(), vk.end(), std::copy(label.begin(), label.end(), in.begin())));
  ASSERT_EQ(in.size(), 60u);
  std::array<uint8_t, 64> want;
  crypto_hash_sha512(want.data(), in.data(), in.size());
  EXPECT_EQ(ticket_device_digest(vk, nonce), want);
}

TEST(HostTicket, ChecksInOrder) {
  const auto& signer = test_ticket_signer();
  auto issue = [&](auto change) {
    HostTicketOrder o = order();
    change(o);
    return host_ticket_issue(o, signer);
  };
  auto edit = [&](auto change, bool resign = true) {
    auto t = host_ticket_issue(order(), signer);
    change(t);
    if (resign) host_ticket_resign(t, signer);
    return t;
  };
  Key32 other_viewer = viewer_key();
  other_viewer[0] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> ticket;
    uint64_t now = kNow;
    std::string want;
  } cases[] = {
      {"name of 64", issue([](auto& o) { o.name = std::string(64, 'n'); }), kNow, "ok " + std::string(64, 'n') + " 400"},
      {"125 bytes", edit([](auto& t) { t.resize(125); }, false), kNow, "invalid"},
      {"name of 0", host_ticket_issue(order(""), signer), kNow, "invalid"},
      {"length byte 65", edit([](auto& t) { t[53] = 65; t.resize(126 + 65); }), kNow, "invalid"},
      {"one byte more", edit([](auto& t) { t.push_back(0); }, false), kNow, "invalid"},
      {"version 2", edit([](auto& t) { t[0] = 2; }), kNow, "invalid"},
      {"kind 1", edit([](auto& t) { t[1] = 1; }), kNow, "invalid"},
      {"unlisted key, damaged after the header",
       edit([](auto& t) { t[2] = 'X'; t[30] ^= 1; t.back() ^= 1; }, false), kNow, "unknown-key"},
      {"byte before the signature changed", edit([](auto& t) { t[56] ^= 1; }, false), kNow, "invalid"},
      {"signature changed", edit([](auto& t) { t.back() ^= 1; }, false), kNow, "invalid"},
      {"another host", issue([](auto& o) { o.host_id = kHostId + 1; }), kNow, "invalid"},
      {"bound to another viewer", issue([&](auto& o) { o.viewer_pk = other_viewer; }), kNow, "invalid"},
      {"flags 1", issue([](auto& o) { o.flags = 1; }), kNow, "invalid"},
      {"flags 3", issue([](auto& o) { o.flags = 3; }), kNow, "ok Ann 400 agent"},
      {"flags 0x82", issue([](auto& o) { o.flags = 0x82; }), kNow, "ok Ann 400"},
      {"expired 119 s ago", {}, kNow + 600 + 119, "ok Ann 400"},
      {"expired 120 s ago", {}, kNow + 600 + 120, "ok Ann 400"},
      {"expired 121 s ago", {}, kNow + 600 + 121, "invalid"},
      {"valid in 120 s", {}, kNow - 60 - 120, "ok Ann 400"},
      {"valid in 121 s", {}, kNow - 60 - 121, "invalid"},
      {"now far beyond 32 bits", {}, UINT64_MAX, "invalid"},
      {"name not UTF-8", issue([](auto& o) { o.name = "A\xc3"; }), kNow, "invalid"},
  };
  for (auto& c : cases) {
    if (c.ticket.empty()) c.ticket = host_ticket_issue(order(), signer);
    EXPECT_EQ(outcome(c.ticket, c.now), c.want) << c.what;
  }
  EXPECT_EQ(outcome(host_ticket_issue(order(), signer), kNow, kHostId, other_viewer), "invalid");
  EXPECT_EQ(outcome({}), "invalid");
  // Clock before 1970: callers pass 0; a ticket from 1970 still verifies then.
  HostTicketOrder early = order();
  early.not_before = 0;
  early.not_after = 10;
  EXPECT_EQ(outcome(host_ticket_issue(early, signer), 0), "ok Ann 400");
}

TEST(HostTicket, SmallOrderSigningKeyIsRefused) {
  // A listed key of small order with a signature that a lenient verifier would take (R = key, S = 0).
  auto t = host_ticket_issue(order(), test_ticket_signer());
  const auto key = quil::hex_decode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa").value();
  TicketKey small{{'s', 'm', 'a', 'l', 'l', 'k', 'e', 'y'}, {}};
  std::copy(key.begin(), key.end(), small.second.begin());
  std::copy(small.first.begin(), small.first.end(), t.begin() + 2);
  std::copy(key.begin(), key.end(), t.end() - 64);
  std::fill(t.end() - 32, t.end(), 0);
  const std::vector<TicketKey> list{small};
  EXPECT_FALSE(ticket_verify_host(t, list, kHostId, viewer_key(), kNow));
  EXPECT_EQ(ticket_verify_host(t, list, kHostId, viewer_key(), kNow).error(), TicketRefusal::invalid);
}

// Published edge cases: only the valid signature with a mixed-order key passes.
TEST(Ed25519Strict, PublishedEdgeCases) {
  struct Vector {
    int index;
    const char* what;
    const char* message;
    const char* key;
    const char* signature;
    bool accept;
  } vectors[] = {
      {0, "small-order public key, small-order R, S = 0", "8c93255d71dcab10e8f379c26200f3c7bd5f09d9bc3068d3ef4edeb4853022b6", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a0000000000000000000000000000000000000000000000000000000000000000", false},
      {1, "small-order public key, mixed-order R", "9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04", false},
      {2, "mixed-order public key, small-order R", "aebf3f2601a0c8c5d39cc7d8911642f740b78168218da8471772b35f9d35b9ab", "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa8c4bd45aecaca5b24fb97bc10ac27ac8751a7dfe1baff8b953ec9f5833ca260e", false},
      {3, "valid: mixed-order key and R, canonical S", "9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79", "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d", "9046a64750444938de19f227bb80485e92b83fdb4b6506c160484c016cc1852f87909e14428a7a1d62e9f22f3d3ad7802db02eb2e688b6c52fcd6648a98bd009", true},
      {4, "mixed-order key and R: cofactored only", "e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c", "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d", "160a1cb0dc9c0258cd0a7d23e94d8fa878bcb1925f2c64246b2dee1796bed5125ec6bc982a269b723e0668e540911a9a6a58921d6925e434ab10aa7940551a09", false},
      {5, "mixed-order key and R: challenge reduction", "e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c", "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d", "21122a84e0b5fca4052f5b1235c80a537878b38f3142356b2c2384ebad4668b7e40bc836dac0f71076f9abe3a53f9c03c1ceeeddb658d0030494ace586687405", false},
      {6, "S >= L", "85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40", "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623", "e96f66be976d82e60150baecff9906684aebb1ef181f67a7189ac78ea23b6c0e547f7690a0e2ddcd04d87dbc3490dc19b3b3052f7ff0538cb68afb369ba3a514", false},
      {7, "S much larger than L", "85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40", "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623", "8ce5b96c8f26d0ab6c47958c9e68b937104cd36e13c33566acd2fe8d38aa19427e71f98a473474f2f13f06f97c20d58cc3f54b8bd0d272f42b695dd7e89a8c22", false},
      {8, "R not canonical", "fdaebc429f4a735932a160da1301080c13280eea8bc280d1b392c6b9e6ba3a5a", "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f454d370c8d9fc323a41450f8d513eafeb5b0697390c1e505a0d4ddc71f566607", false},
      {9, "R not canonical, second form", "84b698d39be126ff55fe45079e6c8bf64a0d7db6994560b4e96b7021eb39c1a1", "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f084d5b99c2a9463d9c8bd5026916996984eeec87ddf1d3be329006ace1b37b09", false},
  };
  for (const auto& v : vectors) {
    const auto msg = quil::hex_decode(v.message).value();
    const auto key = quil::hex_decode(v.key).value();
    const auto sig = quil::hex_decode(v.signature).value();
    EXPECT_EQ(ed25519_verify_strict(std::span<const uint8_t, 64>(sig.data(), 64), msg,
                                    std::span<const uint8_t, 32>(key.data(), 32)),
              v.accept)
        << v.index << " " << v.what;
  }
}
