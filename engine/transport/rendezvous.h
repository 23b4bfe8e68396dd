#pragma once
// The rendezvous server as the endpoint sees it: a host keeps itself registered under its numeric id
// and, when its addresses change every minute, under nine-digit minute addresses; a viewer looks a
// host up. Every function runs on the network thread (or under the endpoint lock).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netaddr.h"

struct Endpoint;

namespace kvx::rv {
struct MinuteAnswer;
}

namespace kvx {

constexpr int kMinuteKeys = 81;         // the own address key and up to 80 extra keys
constexpr uint8_t kTopCandidate = 15;   // a key whose addresses keep colliding stays at candidate 15

// The host's registration and minute-address state (the viewer uses the server address and its id).
struct RvState {
  int resolved;
  Addr server;
  uint64_t last_resolve;  // µs of the last attempt to resolve rv_host

  uint8_t token[16];
  int token_valid;
  uint64_t last_sent;   // the last hello or registration
  uint64_t last_reg_sent;
  uint64_t last_heard;
  int reg_outstanding;      // a registration waits for its answer
  uint8_t reg_token[16];    // the token it carried: an answer that echoes a token must echo this one

  uint64_t node_id;  // from the "id" file; 0 until the server assigns one
  int registered;
  int16_t reg_rtt_ms;  // -1: not measured
  int16_t reported_rtt_ms;  // the last one reported (KVX_STATUS_RV_RTT); -1: none since registering
  uint16_t bound_port;

  uint8_t address_key[32];
  int rotating;
  std::vector<uint8_t> extra_keys;  // 32 bytes each, wiped before they are dropped
  std::vector<uint8_t> blocked_keys;

  int keeps_minutes;  // the server keeps the changing addresses
  int holds_minute;   // it holds this host's minute registration
  uint8_t candidates[kMinuteKeys][3];  // per key the candidate (0..15) of minutes m-1, m, m+1
  uint32_t table_minute;               // m of the table; 0: none
  int reregister;
  // The keys or the mode changed after the last minute registration went out: an answer that comes
  // before the next one goes out answers the old addresses and confirms none of the new.
  int minutes_unsent;
  uint64_t last_minute_reg;
  uint32_t last_minute_reg_minute;
  uint64_t registered_minute;  // the minute the server confirmed; 0: none
  int64_t offset_ms;           // server clock minus ours
  int offset_known;
  uint32_t reported_address;
  uint64_t reported_expiry;

  uint64_t keepalive_us;  // KORVEX_RV_KA_MS
  int keepalive_set;
};

// The host's upkeep, first in every timer round; nothing on a viewer. May leave the lock while it
// resolves the server's name.
void rv_tick(Endpoint* ep, uint64_t now);
void rv_register(Endpoint* ep, uint64_t now);
void rv_register_minutes(Endpoint* ep, uint64_t now);
// Every datagram of types 0x80..0xBF but 0x89 and 0x8A.
void rv_on_datagram(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
// The viewer's lookup of the address its attempt dials.
void rv_send_lookup(Endpoint* ep, uint64_t now);
// (local wall-clock ms + server clock offset) / 60,000.
uint32_t rv_current_minute(const Endpoint* ep);
// Reports this host's address and its expiry (status kind 12) when either changed.
void rv_report_address(Endpoint* ep);

// The address list this endpoint announces: its own IPv4 addresses with its bound port, at most 6.
int rv_local_candidates(const Endpoint* ep, Addr* out, int room);
// Tests replace the interface listing (a loopback test must not announce real interfaces).
using LocalAddressSource = int (*)(uint32_t* out, int room);
void rv_set_local_address_source(LocalAddressSource source);

// The candidate table moved to minute m: a table at most 2 minutes older shifts its columns left,
// anything else starts over at candidate 0.
void rv_table_turn(RvState& rv, uint32_t m);
// Moves the candidate of every column a minute answer reports taken (up to 15); true when any moved.
bool rv_table_mark_taken(RvState& rv, const rv::MinuteAnswer& answer);

// The texts a viewer shows when the lookup fails, by status.
const char* rv_lookup_failure_text(uint8_t status);

// Whether this viewer key is on the host's blocked list.
bool rv_key_blocked(const RvState& rv, const uint8_t key[32]);

}  // namespace kvx
