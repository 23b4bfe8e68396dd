#include "tries.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "crypto.h"
#include "identity.h"
#include "log.h"

namespace kvx {
namespace {

bool same_key(const uint8_t a[32], const uint8_t b[32]) { return std::memcmp(a, b, 32) == 0; }

LockoutRecord* find_lockout(PasswordGuard& g, const uint8_t key[32], const Addr& source) {
  for (LockoutRecord& r : g.lockouts)
    if (r.in_use && same_key(r.key, key) && r.source == source) return &r;
  return nullptr;
}

const LockoutRecord* find_lockout(const PasswordGuard& g, const uint8_t key[32], const Addr& source) {
  return find_lockout(const_cast<PasswordGuard&>(g), key, source);
}

// The first record not in use, or the one whose last wrong password is the oldest; zeroed and given
// the key and the address.
LockoutRecord& create_lockout(PasswordGuard& g, const uint8_t key[32], const Addr& source) {
  LockoutRecord* pick = nullptr;
  for (LockoutRecord& r : g.lockouts) {
    if (!r.in_use) {
      pick = &r;
      break;
    }
    if (!pick || r.last_wrong < pick->last_wrong) pick = &r;
  }
  *pick = LockoutRecord{};
  std::memcpy(pick->key, key, 32);
  pick->source = source;
  pick->in_use = 1;
  return *pick;
}

}  // namespace

void guard_reset(PasswordGuard& g, uint64_t now) {
  g = PasswordGuard{};
  g.tries = kNewViewerTries;
  g.last_refill = now;
}

void auth_wrong_password(PasswordGuard& g, const uint8_t key[32], bool took_try, const Addr& from, uint64_t now) {
  char where[48], fpr[15];
  addr_format(from, where, sizeof where);
  key_fingerprint(key, fpr);
  log_print("auth", "wrong password from %s, viewer key %s", where, fpr);

  const Addr source = addr_without_port(from);
  LockoutRecord* rec = find_lockout(g, key, source);
  if (!rec) rec = &create_lockout(g, key, source);
  rec->last_wrong = now;
  rec->recent_wrong[rec->wrong_count % kRecentWrong] = now;
  ++rec->wrong_count;

  int recent = 0;
  for (uint64_t t : rec->recent_wrong)
    if (t != 0 && now - t < kWrongWindowUs) ++recent;
  if (recent >= kWrongToLock) {
    const uint64_t len = rec->last_lock_len == 0 ? kFirstLockUs : std::min(rec->last_lock_len * 2, kLongestLockUs);
    rec->last_lock_len = len;
    rec->lock_end = now + len;
    std::fill(std::begin(rec->recent_wrong), std::end(rec->recent_wrong), 0);
    log_print("auth", "5 wrong passwords in 5 min from viewer key %s: its password logins locked for %llus", fpr,
              static_cast<unsigned long long>(len / 1'000'000));
  }
  if (!took_try && !known_viewer(g, key)) tries_take(g, now);
}

void auth_correct_password(PasswordGuard& g, const uint8_t key[32], uint64_t now) {
  for (LockoutRecord& r : g.lockouts)
    if (r.in_use && same_key(r.key, key)) r = LockoutRecord{};
  KnownViewer* pick = nullptr;
  for (KnownViewer& k : g.known)
    if (k.time != 0 && same_key(k.key, key)) pick = &k;
  if (!pick)
    for (KnownViewer& k : g.known)
      if (k.time == 0) {
        pick = &k;
        break;
      }
  if (!pick) {
    pick = &g.known[0];
    for (KnownViewer& k : g.known)
      if (k.time < pick->time) pick = &k;
  }
  std::memcpy(pick->key, key, 32);
  pick->time = now ? now : 1;  // a time of 0 would mark the record unused
}

void tries_refill(PasswordGuard& g, uint64_t now) {
  const double gained = now > g.last_refill ? static_cast<double>(now - g.last_refill) / kTryRefillUs : 0.0;
  g.tries = std::min(kNewViewerTries, g.tries + gained);
  g.last_refill = now;
}

int tries_take(PasswordGuard& g, uint64_t now) {
  tries_refill(g, now);
  if (g.tries < 1) {
    g.tries = 0;
    return 0;
  }
  g.tries = std::max(0.0, g.tries - 1);
  if (g.tries < 1)
    log_print("auth", "new viewers have used their %.0f password tries: one a minute from now", kNewViewerTries);
  return 1;
}

void tries_give_back(PasswordGuard& g) { g.tries = std::min(kNewViewerTries, g.tries + 1); }

bool known_viewer(const PasswordGuard& g, const uint8_t key[32]) {
  for (const KnownViewer& k : g.known)
    if (k.time != 0 && same_key(k.key, key)) return true;
  return false;
}

uint32_t lockout_seconds(const PasswordGuard& g, const uint8_t key[32], const Addr& from, uint64_t now) {
  const LockoutRecord* rec = find_lockout(g, key, addr_without_port(from));
  if (!rec || rec->lock_end <= now) return 0;
  return static_cast<uint32_t>((rec->lock_end - now) / 1'000'000 + 1);
}

uint32_t password_hello_wait(PasswordGuard& g, const uint8_t key[32], const Addr& from, uint64_t now) {
  if (uint32_t locked = lockout_seconds(g, key, from, now)) return locked;
  if (known_viewer(g, key)) return 0;
  tries_refill(g, now);
  if (g.tries >= 1) return 0;
  // The slack keeps a rounding error of the refill from adding a whole second.
  return static_cast<uint32_t>(std::ceil((1 - g.tries) * 60 - 1e-9));
}

}  // namespace kvx
