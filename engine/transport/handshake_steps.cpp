#include "handshake_steps.h"

#include <cstring>

#include "crypto.h"
#include "quil/base/secure.h"

namespace kvx {
namespace {

// CI and sid as both sides build them.
void channel_and_sid(const HsMaterial& m, const uint8_t host_identity[32], const uint8_t viewer_eph[32],
                     const uint8_t host_eph[32], uint8_t ci[kChannelIdBytes], uint8_t sid[32]) {
  hs_channel_id(ci, m.host_id, host_identity, viewer_eph, host_eph);
  sess_cpace_sid(sid, m.viewer_nonce, m.host_nonce);
}

// ISK, the agreements and the key schedule; the handshake value must be in m. The CPace scalar, ISK
// and the agreements are wiped whatever happens.
bool derive(HsMaterial& m, const uint8_t peer_share[32], const uint8_t sid[32], bool viewer, const IdentityKeys& id,
            const uint8_t peer_identity[32]) {
  uint8_t ada[8], adb[8], isk[64], dh[3][32];
  put_u64(ada, m.viewer_node_id);
  put_u64(adb, m.host_id);
  bool ok = cpace_isk(m.cpace, peer_share, sid, 32, m.ya, ada, 8, m.yb, adb, 8, isk) == 0;
  secure_zero(m.cpace, 32);
  if (ok)
    ok = (viewer ? hs_agree_viewer(dh, m.eph_secret, id.x_secret, m.peer_eph, peer_identity)
                 : hs_agree_host(dh, m.eph_secret, id.x_secret, m.peer_eph, peer_identity)) == 0;
  if (ok) ok = key_schedule(&m.keys, m.hv, isk, dh) == 0;
  secure_zero(isk, sizeof isk);
  secure_zero(dh, sizeof dh);
  m.keys_ready = ok ? 1 : 0;
  return ok;
}

}  // namespace

int hs_host_answer(HsMaterial& m, const Hello& hello, const IdentityKeys& id, uint64_t host_id, uint8_t mode,
                   const uint8_t salt[16], uint32_t passes, uint32_t memory_kib, const uint8_t prs[32]) {
  static const uint8_t kZeroPrs[32] = {};
  m.mode = mode;
  m.host_id = host_id;
  std::memcpy(m.peer_eph, hello.eph, 32);
  std::memcpy(m.viewer_nonce, hello.nonce, 16);
  if (x25519_keypair(m.eph_public, m.eph_secret) != 0) return -1;
  random_bytes(m.host_nonce, sizeof m.host_nonce);

  Answer a{};
  a.version = kProtocolVersion;
  a.mode = mode;
  std::memcpy(a.host_eph, m.eph_public, 32);
  std::memcpy(a.host_nonce, m.host_nonce, 16);
  std::memcpy(a.host_identity, id.ed_public, 32);
  a.host_id = host_id;
  if (mode == kModePassword) {
    std::memcpy(a.salt, salt, 16);
    a.passes = passes;
    a.memory_kib = memory_kib;
  } else {
    random_bytes(a.salt, sizeof a.salt);
    prs = kZeroPrs;
  }

  uint8_t ci[kChannelIdBytes], sid[32];
  channel_and_sid(m, id.ed_public, hello.eph, m.eph_public, ci, sid);
  if (cpace_generator(m.cpace, prs, 32, ci, sizeof ci, sid, sizeof sid) != 0) return -1;
  std::memcpy(m.yb, cpace_share(m.cpace), 32);
  std::memcpy(a.yb, m.yb, 32);
  m.answer_len = static_cast<uint32_t>(answer_build(m.answer, a));
  return 0;
}

ConfirmBuild hs_viewer_confirm(HsMaterial& m, const uint8_t* hello, size_t hello_len, const Answer& a,
                               const uint8_t* answer_payload, size_t answer_len, const uint8_t prs[32],
                               const IdentityKeys& id, const uint8_t* extra, size_t extra_len, uint8_t* out,
                               size_t* out_len) {
  if (answer_len > sizeof m.answer) return ConfirmBuild::ignore_answer;
  m.mode = a.mode;
  m.host_id = a.host_id;
  std::memcpy(m.peer_eph, a.host_eph, 32);
  std::memcpy(m.host_nonce, a.host_nonce, 16);
  std::memcpy(m.yb, a.yb, 32);
  std::memmove(m.answer, answer_payload, answer_len);  // the caller may hand in m.answer itself
  m.answer_len = static_cast<uint32_t>(answer_len);

  uint8_t ci[kChannelIdBytes], sid[32];
  channel_and_sid(m, a.host_identity, m.eph_public, a.host_eph, ci, sid);
  if (cpace_generator(m.cpace, prs, 32, ci, sizeof ci, sid, sizeof sid) != 0) return ConfirmBuild::ignore_answer;
  std::memcpy(m.ya, cpace_share(m.cpace), 32);
  sess_handshake_value(m.hv, hello, hello_len, m.answer, m.answer_len, m.ya);
  if (!derive(m, a.yb, sid, true, id, a.host_identity)) return ConfirmBuild::failed;

  uint8_t mac[32];
  hs_confirm_mac(mac, m.keys.viewer_confirm, m.hv);
  uint8_t sealed[kMaxExtraData + kAeadTagBytes];
  long sealed_len = extra && extra_len ? extra_seal(sealed, extra, extra_len, m.keys.host_ticket, m.hv) : -1;
  *out_len = confirm_build(out, m.ya, mac, sealed_len > 0 ? sealed : nullptr,
                           sealed_len > 0 ? static_cast<size_t>(sealed_len) : 0);
  return ConfirmBuild::ok;
}

bool hs_host_verify(HsMaterial& m, const uint8_t* hello, size_t hello_len, const Confirm& cf, const IdentityKeys& id,
                    const uint8_t viewer_identity[32], uint8_t extra[kMaxExtraData], uint32_t* extra_len) {
  *extra_len = 0;
  std::memcpy(m.ya, cf.ya, 32);
  uint8_t sid[32];
  sess_cpace_sid(sid, m.viewer_nonce, m.host_nonce);
  sess_handshake_value(m.hv, hello, hello_len, m.answer, m.answer_len, m.ya);
  if (!derive(m, cf.ya, sid, false, id, viewer_identity)) return false;
  uint8_t expected[32];
  hs_confirm_mac(expected, m.keys.viewer_confirm, m.hv);
  if (!quil::equal_ct(std::span<const uint8_t>(expected, 32), std::span<const uint8_t>(cf.mac, 32))) {
    secure_zero(&m.keys, sizeof m.keys);
    m.keys_ready = 0;
    return false;
  }
  hs_confirm_mac(m.ok_mac, m.keys.host_confirm, m.hv);
  if (cf.sealed) {
    const long n = extra_open(extra, cf.sealed, cf.sealed_len, m.keys.host_ticket, m.hv);
    if (n > 0) *extra_len = static_cast<uint32_t>(n);
  }
  return true;
}

bool hs_viewer_check_ok(const HsMaterial& m, const uint8_t mac[32]) {
  if (!m.keys_ready) return false;
  uint8_t expected[32];
  hs_confirm_mac(expected, m.keys.host_confirm, m.hv);
  return quil::equal_ct(std::span<const uint8_t>(expected, 32), std::span<const uint8_t>(mac, 32));
}

void hs_confirm_code(const HsMaterial& m, char out[8]) { sess_confirm_code(out, m.keys.loss, m.hv); }

}  // namespace kvx
