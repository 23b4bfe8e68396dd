#pragma once
// One connection's state: the current session or attempt of an endpoint, or a pending request.
#include <cstddef>
#include <cstdint>

#include "crypto.h"
#include "handshake_steps.h"
#include "netaddr.h"
#include "wire.h"

namespace kvx {

enum ConnState : int32_t {
  kStateIdle = 0,
  kStateLookingUp = 1,
  kStateConnecting = 2,
  kStateHandshake = 3,
  kStateWaitingPerson = 4,
  kStateUp = 5,
};

// What the handshake leaves for the session: one traffic context per direction and the key that tags
// loss notices and gives the confirmation code.
struct SessionKeys {
  AeadContext send;
  AeadContext recv;
  uint8_t loss_key[32];
  uint8_t pair_key[32];
  int installed;
};

constexpr size_t kMaxCandidates = 8;
constexpr size_t kHelloBytes = 100 + 32;
constexpr size_t kConfirmBytes = 73 + 256 + 16;

// Plain data, wiped with secure_zero as a whole (it holds the password text and the session keys).
struct ConnRecord {
  int32_t state;
  uint64_t conn_id;

  Addr peer;  // where session datagrams go (the relay's address while via the relay)
  int via_relay;
  // The peer's own address as the session last reached it without the relay (up sessions only): where
  // a session goes back to when the relay stops passing anything on.
  Addr direct_peer;
  int direct_known;
  Addr candidates[kMaxCandidates];
  uint32_t candidate_count;

  // Relay.
  int relay_known;
  int relay_confirmed;
  Addr relay;
  uint8_t relay_ticket[48];
  double relay_rate;       // bit/s, 0 = unknown
  double relay_allowance;  // bytes
  uint64_t relay_probe_time;
  double relay_srtt;
  double relay_min_rtt;

  // Times (µs of the engine clock).
  uint64_t state_start;
  uint64_t last_rx;
  uint64_t last_state_tx;
  uint64_t last_lookup_tx;
  uint32_t lookup_count;
  uint64_t hello_time;

  // Host side of an up session.
  uint64_t last_input;
  int idle_warned;
  int16_t pointer_x;
  int16_t pointer_y;
  int started_via_relay;

  // Viewer's attempt.
  uint64_t dialed;
  uint8_t request_data[128];
  uint32_t request_len;
  uint8_t extra_data[256];
  uint32_t extra_len;
  uint8_t host_key[32];
  int host_key_given;
  int known_hosts_waived;

  // Peer identity and handshake material.
  uint8_t peer_key[32];
  int peer_key_known;
  uint64_t peer_node_id;
  char peer_name[33];
  char peer_addr_text[48];
  int password_login;
  char password[128];
  int login_mode;  // kModePassword, or kModeRequest (pairing or ticket): handshake_wire.h
  uint8_t hello[kHelloBytes];  // the hello payload (from byte 9)
  uint32_t hello_len;
  uint8_t confirm[kConfirmBytes];  // the whole confirmation datagram
  uint32_t confirm_len;
  HsMaterial hs;  // ephemeral keys, nonces, CPace, the answer, the seven keys, the OK MAC
  int hashing;    // viewer: the password is being hashed outside the lock for this answer
  SessionKeys keys;
};

// Wipes the record and gives it its idle values.
void conn_wipe(ConnRecord& c);

}  // namespace kvx
