#include "requests.h"

#include <algorithm>
#include <cstring>

#include "identity.h"

namespace kvx {

bool closed_holds(const RequestTables& t, uint64_t conn_id, uint64_t now) {
  for (const ClosedConn& c : t.closed)
    if (c.conn_id == conn_id && c.until > now) return true;
  return false;
}

int closed_free_count(const RequestTables& t, uint64_t now) {
  int n = 0;
  for (const ClosedConn& c : t.closed)
    if (c.until <= now) ++n;
  return n;
}

void closed_remember(RequestTables& t, uint64_t conn_id, uint64_t until, const uint8_t viewer_key[32], uint64_t now) {
  for (ClosedConn& c : t.closed) {
    if (c.until <= now) {
      c.conn_id = conn_id;
      c.until = until;
      std::memcpy(c.viewer_key, viewer_key, 32);
      return;
    }
  }
}

bool limiter_take(RequestTables& t, uint32_t source, uint64_t now) {
  LimiterEntry* e = nullptr;
  for (LimiterEntry& x : t.limiter)
    if (x.in_use && x.source == source) {
      e = &x;
      break;
    }
  if (!e) {
    for (LimiterEntry& x : t.limiter) {
      if (!x.in_use) {
        e = &x;
        break;
      }
      if (!e || x.last_seen < e->last_seen) e = &x;
    }
    *e = LimiterEntry{source, 1, kLimiterBurst, now, now};
  }
  const double seconds = now > e->last_refill ? static_cast<double>(now - e->last_refill) / 1e6 : 0.0;
  e->tokens = std::min(kLimiterBurst, e->tokens + kLimiterPerSecond * seconds);
  e->last_refill = now;
  e->last_seen = now;
  if (e->tokens < 1) return false;
  e->tokens -= 1;
  return true;
}

void ring_record(RequestTables& t, uint64_t outcome, uint64_t request_id, uint64_t session_id) {
  t.ring[t.ring_counter % kOutcomeRing] = OutcomeEntry{outcome, request_id, session_id};
  ++t.ring_counter;
}

const OutcomeEntry* ring_find(const RequestTables& t, uint64_t request_id) {
  if (request_id == 0) return nullptr;
  for (uint32_t back = 1; back <= kOutcomeRing; ++back) {
    const OutcomeEntry& e = t.ring[(t.ring_counter - back) % kOutcomeRing];
    if (e.request_id == request_id) return &e;
  }
  return nullptr;
}

uint64_t request_id_next(RequestTables& t) {
  t.id_counter = t.id_counter == UINT64_MAX ? 1 : t.id_counter + 1;
  return t.id_counter;
}

bool slot_unsettled(const RequestSlot& s) {
  return s.conn.conn_id != 0 && !s.proven && s.request_id == 0 && s.conn.state != kStateWaitingPerson;
}

int slots_unproven_from(const RequestSlot* slots, uint32_t count, uint32_t source) {
  int n = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (slots[i].conn.conn_id && !slots[i].proven && slots[i].request_id == 0 && slots[i].source_key == source) ++n;
  return n;
}

int slot_choose(const RequestSlot* slots, uint32_t count, bool* evict) {
  *evict = false;
  for (uint32_t i = 0; i < count; ++i)
    if (slots[i].conn.conn_id == 0) return static_cast<int>(i);
  int pick = -1, pick_share = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!slot_unsettled(slots[i])) continue;
    int share = 0;
    for (uint32_t j = 0; j < count; ++j)
      if (slot_unsettled(slots[j]) && slots[j].source_key == slots[i].source_key) ++share;
    if (pick < 0 || share > pick_share ||
        (share == pick_share && slots[i].conn.hello_time < slots[pick].conn.hello_time)) {
      pick = static_cast<int>(i);
      pick_share = share;
    }
  }
  *evict = pick >= 0;
  return pick;
}

int slot_head(const RequestSlot* slots, uint32_t count) {
  int head = -1;
  for (uint32_t i = 0; i < count; ++i)
    if (slots[i].conn.conn_id && slots[i].request_id &&
        (head < 0 || slots[i].request_id < slots[head].request_id))
      head = static_cast<int>(i);
  return head;
}

uint64_t deadline_deciding(uint64_t now, uint64_t hello_time) {
  return std::min(now + kPersonDeadlineUs, hello_time + kHelloDeadlineUs);
}

uint64_t deadline_released(const RequestSlot& s) {
  return std::min({s.deadline, s.conn.hello_time + kHelloDeadlineUs, s.confirmed_at + kPersonDeadlineUs});
}

uint64_t closed_until(const RequestSlot& s, uint64_t now) {
  const uint64_t start = s.request_id ? s.confirmed_at : s.conn.hello_time;
  return std::max(start + (s.held ? kClosedKeepHeldUs : kClosedKeepUs), now + kClosedMinimumUs);
}

uint64_t viewer_request_timeout(uint32_t seconds) {
  return std::clamp<uint64_t>(uint64_t{seconds} * 1'000'000, kViewerTimeoutMinUs, kViewerTimeoutMaxUs);
}

void request_info_fill(RequestInfo* out, const ConnRecord& c, const char* code, int password_login) {
  std::memset(out, 0, sizeof *out);
  out->viewer_id = c.peer_node_id;
  std::memcpy(out->viewer_name, c.peer_name, sizeof out->viewer_name - 1);
  key_fingerprint(c.peer_key, out->fingerprint);
  out->password_login = password_login ? 1 : 0;
  std::memcpy(out->address, c.peer_addr_text, sizeof out->address - 1);
  if (code) std::strncpy(out->code, code, sizeof out->code - 1);
  std::memcpy(out->viewer_key, c.peer_key, 32);
  const uint32_t n = std::min<uint32_t>(c.extra_len, sizeof out->extra_data);
  std::memcpy(out->extra_data, c.extra_data, n);
  out->extra_len = n;
  out->dialed = c.dialed;
}

}  // namespace kvx
