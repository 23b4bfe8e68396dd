#pragma once
// What keeps a host from becoming a password oracle: per viewer key and source address, five wrong
// passwords within five minutes lock that key's password logins from that address (30 s, doubling up
// to an hour); viewers never seen to log in share a pool of ten tries that refills at one a minute; a
// key that once gave the right password is a known viewer and no longer draws on the pool. In memory
// only, one per endpoint; every function runs under the endpoint lock with the engine's monotonic time.
//
// Why per address: a viewer's key travels in clear, and a failed confirmation cannot tell a wrong
// password from a sender without the key's secret half. Booked per key alone, a stranger could send
// failed confirmations under someone's key and lock that viewer out. The address is the sender's IP
// without its port, so a guesser gains nothing by changing ports.
#include <cstdint>

#include "netaddr.h"

namespace kvx {

constexpr int kLockoutRecords = 64;
constexpr int kKnownViewers = 32;
constexpr int kRecentWrong = 8;
constexpr double kNewViewerTries = 10;
constexpr uint64_t kTryRefillUs = 60'000'000;   // one try a minute
constexpr uint64_t kWrongWindowUs = 300'000'000;  // five wrong passwords within this lock the key
constexpr int kWrongToLock = 5;
constexpr uint64_t kFirstLockUs = 30'000'000;
constexpr uint64_t kLongestLockUs = 3'600'000'000;

struct LockoutRecord {
  uint8_t key[32];
  Addr source;  // the address the wrong passwords came from, port 0
  uint32_t in_use;
  uint32_t wrong_count;
  uint64_t recent_wrong[kRecentWrong];  // at (wrong count mod 8); 0 = empty
  uint64_t lock_end;
  uint64_t last_lock_len;
  uint64_t last_wrong;
};

struct KnownViewer {
  uint8_t key[32];
  uint64_t time;  // of its last correct password; 0 = record not in use
};

struct PasswordGuard {
  LockoutRecord lockouts[kLockoutRecords];
  KnownViewer known[kKnownViewers];
  double tries;
  uint64_t last_refill;
};

// Empty tables and a full pool, as at the endpoint's creation.
void guard_reset(PasswordGuard& g, uint64_t now);

// Books one wrong password for the key from the sender's address (logged with it). `took_try`: the
// handshake took a new-viewer try at its hello; without one an unknown key pays one now.
void auth_wrong_password(PasswordGuard& g, const uint8_t key[32], bool took_try, const Addr& from, uint64_t now);
// The key's lock-out records (from every address) are cleared and the key becomes (or stays) a known
// viewer.
void auth_correct_password(PasswordGuard& g, const uint8_t key[32], uint64_t now);

void tries_refill(PasswordGuard& g, uint64_t now);
// Refills, then takes one try: 1 when a whole try was there, else 0.
int tries_take(PasswordGuard& g, uint64_t now);
void tries_give_back(PasswordGuard& g);

bool known_viewer(const PasswordGuard& g, const uint8_t key[32]);
// Seconds the key's password logins from `from` stay locked ((lock end − now) / 1 s + 1), 0 when not
// locked.
uint32_t lockout_seconds(const PasswordGuard& g, const uint8_t key[32], const Addr& from, uint64_t now);
// At a password-mode hello from `from`: the seconds the viewer must wait, from its lock or, for an
// unknown key, from an empty pool (refilled first); 0 when it may go on.
uint32_t password_hello_wait(PasswordGuard& g, const uint8_t key[32], const Addr& from, uint64_t now);

}  // namespace kvx
