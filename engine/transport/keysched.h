#pragma once
// The values both sides build from a handshake and the keys they derive from it: the channel
// identifier and session id that CPace binds, the handshake value (a digest of the whole exchange),
// the three X25519 agreements, the HKDF key schedule with its seven outputs, the confirmation MACs,
// the six-digit confirmation code and the sealing of the viewer's extra data.
#include <cstddef>
#include <cstdint>

#include "crypto.h"

namespace kvx {

constexpr size_t kChannelIdBytes = 114;
constexpr size_t kHandshakeValueBytes = 64;
constexpr size_t kMaxExtraData = 256;

// The seven outputs of the key schedule.
struct HandshakeKeys {
  uint8_t viewer_confirm[32];  // the confirmation MAC (0x42)
  uint8_t host_confirm[32];    // the OK MAC (0x43)
  uint8_t loss[32];            // loss-notice tags and the confirmation code
  uint8_t host_ticket[32];     // seals the extra data in the confirmation
  uint8_t pair[32];            // handed to the applications to store a pairing
  AeadContext v2h;             // session packets from the viewer
  AeadContext h2v;             // session packets from the host
};

// CI: protocol label, host id as sent in the answer, host identity key, viewer and host ephemeral
// keys. Returns 114.
size_t hs_channel_id(uint8_t out[kChannelIdBytes], uint64_t host_id, const uint8_t host_identity[32],
                     const uint8_t viewer_eph[32], const uint8_t host_eph[32]);

// sid: the first 32 bytes of SHA-512 over the session-id label and both nonces.
void sess_cpace_sid(uint8_t out[32], const uint8_t viewer_nonce[16], const uint8_t host_nonce[16]);

// SHA-512 over the hello payload, the answer payload and the viewer's CPace share.
void sess_handshake_value(uint8_t out[kHandshakeValueBytes], const uint8_t* hello, size_t hello_len,
                          const uint8_t* answer, size_t answer_len, const uint8_t ya[32]);

// The three agreements from each side. DH1 ephemeral × ephemeral; DH2 host identity × viewer
// ephemeral; DH3 host ephemeral × viewer identity. 0, or -1 when any fails (all wiped then).
int hs_agree_viewer(uint8_t dh[3][32], const uint8_t own_eph_secret[32], const uint8_t own_identity_x_secret[32],
                    const uint8_t host_eph[32], const uint8_t host_identity[32]);
int hs_agree_host(uint8_t dh[3][32], const uint8_t own_eph_secret[32], const uint8_t own_identity_x_secret[32],
                  const uint8_t viewer_eph[32], const uint8_t viewer_identity[32]);

// HKDF-SHA-256: salt = the handshake value, input = ISK then DH1..DH3; one expansion per output.
int key_schedule(HandshakeKeys* out, const uint8_t hv[kHandshakeValueBytes], const uint8_t isk[64],
                 const uint8_t dh[3][32]);

// HMAC-SHA-256 keyed with a confirm key over the handshake value.
void hs_confirm_mac(uint8_t out[32], const uint8_t key[32], const uint8_t hv[kHandshakeValueBytes]);

// "%03u %03u" of the first three bytes (big-endian) of HMAC(loss key, hv) modulo 1,000,000.
void sess_confirm_code(char out[8], const uint8_t loss_key[32], const uint8_t hv[kHandshakeValueBytes]);
// The number (below 1,000,000) as the code: the thousands, a space, the rest, with leading zeros.
void confirm_code_format(uint32_t n, char out[8]);

// ChaCha20-Poly1305 under the host-ticket key, zero nonce, the handshake value as associated data.
// Seal: returns len + 16, or -1 for a length outside 1..256. Open: returns the length (at most 256),
// or -1 when the sealed part is not 17..272 bytes or does not open.
long extra_seal(uint8_t* out, const uint8_t* extra, size_t len, const uint8_t ticket_key[32],
                const uint8_t hv[kHandshakeValueBytes]);
long extra_open(uint8_t out[kMaxExtraData], const uint8_t* sealed, size_t len, const uint8_t ticket_key[32],
                const uint8_t hv[kHandshakeValueBytes]);

}  // namespace kvx
