#pragma once
// The cryptographic steps of the handshake on each side, free of the endpoint: the host's answer to
// a hello, the viewer's confirmation of that answer, the host's check of the confirmation and the
// viewer's check of the host's OK. The endpoint's handlers (who may answer, what is refused, what
// is stored and sent) call these.
#include <cstddef>
#include <cstdint>

#include "cpace.h"
#include "handshake_wire.h"
#include "identity.h"
#include "keysched.h"

namespace kvx {

// One connection's handshake material, wiped with the connection.
struct HsMaterial {
  uint8_t mode;  // granted: kModePassword or kModeRequest
  uint8_t eph_public[32];
  uint8_t eph_secret[32];
  uint8_t peer_eph[32];
  uint8_t viewer_nonce[16];
  uint8_t host_nonce[16];
  uint64_t viewer_node_id;  // ADa: the hello's on the viewer, the rendezvous notice's on the host
  uint64_t host_id;         // ADb: as sent in the answer
  uint8_t cpace[kCpaceState];  // own scalar (wiped once ISK is made) and own share
  uint8_t ya[32];
  uint8_t yb[32];
  uint8_t answer[kAnswerPayload];
  uint32_t answer_len;
  uint8_t hv[kHandshakeValueBytes];
  uint8_t ok_mac[32];
  HandshakeKeys keys;
  int keys_ready;
};

// The host's answer. Before it: m.viewer_node_id set, `hello` the parsed hello. Makes the ephemeral
// pair and nonce, the CPace scalar and share Yb, and the 147-byte answer payload in m.answer.
// Password mode uses the verifier's salt, cost and hash as PRS; request mode random salt, cost 0 and
// 32 zero bytes. 0, or -1 when the CPace generator fails.
int hs_host_answer(HsMaterial& m, const Hello& hello, const IdentityKeys& id, uint64_t host_id, uint8_t mode,
                   const uint8_t salt[16], uint32_t passes, uint32_t memory_kib, const uint8_t prs[32]);

enum class ConfirmBuild { ok, ignore_answer, failed };
// The viewer's confirmation. Before it: m.eph_public/eph_secret, m.viewer_nonce and
// m.viewer_node_id as sent in the hello. Takes the answer's values into m, runs CPace with `prs`
// (32 bytes), the agreements and the key schedule, and writes the confirmation payload (Ya, MAC and
// the sealed extra data when there is any) to `out` (room for 336 bytes). ignore_answer: the
// generator failed; failed: ISK or an agreement failed.
ConfirmBuild hs_viewer_confirm(HsMaterial& m, const uint8_t* hello, size_t hello_len, const Answer& a,
                               const uint8_t* answer_payload, size_t answer_len, const uint8_t prs[32],
                               const IdentityKeys& id, const uint8_t* extra, size_t extra_len, uint8_t* out,
                               size_t* out_len);

// The host's check of a confirmation: true when the MAC verifies (keys, handshake value and the OK
// MAC are then in m, and the extra data, when a sealed part of 17..272 bytes opens, in `extra` with
// its length; 0 otherwise). Any failure is a mismatch.
bool hs_host_verify(HsMaterial& m, const uint8_t* hello, size_t hello_len, const Confirm& cf, const IdentityKeys& id,
                    const uint8_t viewer_identity[32], uint8_t extra[kMaxExtraData], uint32_t* extra_len);

// The viewer's check of the OK's MAC.
bool hs_viewer_check_ok(const HsMaterial& m, const uint8_t mac[32]);

// The six-digit code both sides show.
void hs_confirm_code(const HsMaterial& m, char out[8]);

}  // namespace kvx
