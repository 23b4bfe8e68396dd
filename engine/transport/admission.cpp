#include "admission.h"

#include <cstring>
#include <utility>

#include "app_calls.h"
#include "endpoint.h"
#include "handshake.h"
#include "log.h"
#include "packet.h"
#include "rate.h"
#include "routes.h"
#include "session.h"

namespace kvx {
namespace {

RequestSlot* slots_of(Endpoint* ep) { return ep->adm.slots; }

void slot_wipe(RequestSlot& s) {
  secure_zero(&s, sizeof s);
  conn_wipe(s.conn);
}

int slots_in_use(const Endpoint* ep) {
  int n = 0;
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) n += ep->adm.slots[i].conn.conn_id != 0;
  return n;
}

bool is_head(Endpoint* ep, const RequestSlot& s) {
  const int head = slot_head(slots_of(ep), ep->adm.slot_count);
  return head >= 0 && &ep->adm.slots[head] == &s;
}

RequestSlot* slot_by_request_id(Endpoint* ep, uint64_t id) {
  if (id == 0) return nullptr;
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i)
    if (ep->adm.slots[i].conn.conn_id && ep->adm.slots[i].request_id == id) return &ep->adm.slots[i];
  return nullptr;
}

RequestEntry entry_of(const RequestSlot& s) {
  RequestEntry e;
  std::memset(&e, 0, sizeof e);
  e.request_id = s.request_id;
  e.confirmed_us = s.confirmed_at;
  e.deadline_us = s.deadline;
  e.info = s.info;
  return e;
}

void fill_out(RequestOutcome* out, uint32_t outcome, uint64_t id, uint64_t session) {
  if (out) *out = RequestOutcome{outcome, id, session};
}

void send_waiting(Endpoint* ep, RequestSlot& s, uint64_t now) {
  uint8_t dg[kWaitingDatagram];
  waiting_build(dg, s.conn.conn_id);
  net_sendto(ep, s.conn, s.conn.peer, dg, sizeof dg);
  s.last_waiting_tx = now;
}

bool agent_extra(const ConnRecord& c) { return c.extra_len >= 51 && (c.extra_data[50] & 1); }

bool other_request_pending(Endpoint* ep, const RequestSlot& s) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    const RequestSlot& o = ep->adm.slots[i];
    if (&o != &s && o.conn.conn_id && o.request_id) return true;
  }
  return false;
}

// Moves an accepted request into the session record and brings the session up: the outcome.
uint32_t accept_into_session(Endpoint* ep, RequestSlot& slot, uint64_t now, uint64_t* session) {
  ConnRecord copy = slot.conn;
  const uint64_t conn_id = copy.conn_id;
  closed_remember(ep->adm.tables, conn_id, closed_until(slot, now), copy.peer_key, now);
  slot_wipe(slot);
  sess_reset(ep, now);
  ep->conn = copy;
  secure_zero(&copy, sizeof copy);
  ConnRecord& c = ep->conn;
  conn_install_traffic(ep, c.hs.keys.v2h, c.hs.keys.h2v, c.hs.keys.loss);
  uint8_t ok[kOkDatagram];
  ok_build(ok, conn_id, c.hs.ok_mac);
  net_sendto(ep, c, c.peer, ok, sizeof ok);
  sess_up(ep, now);
  if (!ep->up() || ep->conn.conn_id != conn_id) return kOutcomeFailed;
  *session = ep->session_id;
  ep_drop_requests(ep, kOutcomeBusy, kReasonBusy, now);
  return kOutcomeAccepted;
}

}  // namespace

RequestSlot* request_slot_find(Endpoint* ep, uint64_t conn_id) {
  if (conn_id == 0) return nullptr;
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i)
    if (ep->adm.slots[i].conn.conn_id == conn_id) return &ep->adm.slots[i];
  return nullptr;
}

bool request_could_enter(Endpoint* ep, uint64_t conn_id, uint64_t now) {
  if (conn_id == 0 || ep->adm.answer_in_progress || ep->up()) return false;
  if (closed_holds(ep->adm.tables, conn_id, now) || slots_in_use(ep) >= closed_free_count(ep->adm.tables, now))
    return false;
  // A slot the notice could take: a free one, or one whose occupant it would evict. Refusing the hello
  // while its notice is on the way and about to evict that occupant would turn away the one viewer
  // the host is about to take (a viewer asking again right after its own attempt, still unsettled
  // here, was told "busy").
  bool evict = false;
  return slot_choose(ep->adm.slots, ep->adm.slot_count, &evict) >= 0;
}

RequestSlot* request_slot_new(Endpoint* ep, uint64_t conn_id, uint32_t source, uint64_t now) {
  Admission& adm = ep->adm;
  if (conn_id == 0 || adm.answer_in_progress || ep->up()) return nullptr;
  // Every request that ends must find room among the closed connections.
  if (closed_holds(adm.tables, conn_id, now) || slots_in_use(ep) >= closed_free_count(adm.tables, now)) return nullptr;
  if (slots_unproven_from(adm.slots, adm.slot_count, source) >= kMaxUnprovenPerSource) return nullptr;
  if (!limiter_take(adm.tables, source, now)) return nullptr;
  bool evict = false;
  const int i = slot_choose(adm.slots, adm.slot_count, &evict);
  if (i < 0) return nullptr;
  RequestSlot& s = adm.slots[i];
  if (evict) request_finish(ep, s, kOutcomeBusy, kReasonBusy, now);
  slot_wipe(s);
  s.conn.conn_id = conn_id;
  s.conn.hello_time = now;
  s.source_key = source;
  return &s;
}

void request_finish(Endpoint* ep, RequestSlot& s, uint32_t outcome, uint8_t reason, uint64_t now) {
  if (!s.conn.conn_id) return;
  const bool was_head = is_head(ep, s);
  if (reason && s.conn.state > kStateConnecting) net_send_refusal(ep, s.conn.peer, s.conn.conn_id, reason, 0);
  if (s.took_try) tries_give_back(ep->adm.guard);
  if (s.proven || s.request_id)
    closed_remember(ep->adm.tables, s.conn.conn_id, closed_until(s, now), s.conn.peer_key, now);
  const uint64_t id = s.request_id;
  slot_wipe(s);
  if (!id) return;
  ring_record(ep->adm.tables, outcome, id, 0);
  if (!app_request_outcome(ep, id, outcome) && was_head && (outcome == kOutcomeTimedOut || outcome == kOutcomeWithdrawn))
    ep_report(ep, KVX_STATUS_REQUEST_GONE, "%s",
              outcome == kOutcomeTimedOut ? "время ожидания истекло" : "запрос отозван");
}

void ep_drop_requests(Endpoint* ep, uint32_t outcome, uint8_t reason, uint64_t now) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) request_finish(ep, ep->adm.slots[i], outcome, reason, now);
}

void requests_end_password_logins(Endpoint* ep, uint64_t now) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    RequestSlot& s = ep->adm.slots[i];
    if (s.conn.conn_id && s.conn.state > kStateConnecting && s.conn.hs.mode == kModePassword)
      request_finish(ep, s, kOutcomeWithdrawn, kReasonWrongPassword, now);
  }
}

void requests_end_blocked(Endpoint* ep, uint64_t now) {
  const std::vector<uint8_t>& keys = ep->rv.blocked_keys;
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    RequestSlot& s = ep->adm.slots[i];
    if (!s.conn.conn_id || !s.conn.peer_key_known) continue;
    for (size_t off = 0; off + 32 <= keys.size(); off += 32) {
      if (std::memcmp(keys.data() + off, s.conn.peer_key, 32) == 0) {
        request_finish(ep, s, kOutcomeRefused, kReasonRefused, now);
        break;
      }
    }
  }
}

void request_info_of(const ConnRecord& c, RequestInfo* out) {
  char code[8];
  hs_confirm_code(c.hs, code);
  request_info_fill(out, c, code, c.password_login);
}

void request_decide(Endpoint* ep, RequestSlot& slot, uint64_t now) {
  Admission& adm = ep->adm;
  ConnRecord& c = slot.conn;
  const uint64_t conn_id = c.conn_id;
  if (!adm.allow_agents && agent_extra(c)) {
    log_print("auth", "an AI agent's session turned away: this computer does not let agents in");
    request_finish(ep, slot, kOutcomeRefused, kReasonNoAgents, now);
    return;
  }

  request_info_of(c, &slot.info);
  int admit = 0;
  if (adm.admit) {
    RequestInfo info = slot.info;
    admit = app_admit(ep, &info);
    if (c.conn_id != conn_id || c.state != kStateHandshake || ep->up()) return;
  }
  if (now - c.hello_time >= kDecideLimitUs) {
    request_finish(ep, slot, kOutcomeTimedOut, kReasonTimedOut, now);
    return;
  }
  if (admit != 0 && admit != 1) {
    request_finish(ep, slot, kOutcomeRefused, kReasonRefused, now);
    return;
  }
  const bool password = c.password_login != 0;
  if (admit == 0) {
    if (password && other_request_pending(ep, slot)) {
      request_finish(ep, slot, kOutcomeBusy, kReasonBusy, now);
      return;
    }
    if (!password && !ep->cfg.accept_requests) {
      request_finish(ep, slot, kOutcomeRefused, kReasonPasswordOnly, now);
      return;
    }
  }

  const uint64_t id = request_id_next(adm.tables);
  slot.request_id = id;
  slot.confirmed_at = now;
  slot.deadline = deadline_deciding(now, c.hello_time);
  if (adm.request_hold && admit == 0 && !password) {
    slot.phase = kPhaseHeld;
    slot.held = 1;
    slot.deadline = now + kHeldDeadlineUs;
  }
  c.state = kStateWaitingPerson;
  slot.last_waiting_tx = now;
  c.last_rx = now;

  const RequestInfo info = slot.info;  // copies: the callback may end the request meanwhile
  const int decision = admit == 1 || password ? 1 : app_approve(ep, entry_of(slot), info);
  if (slot.conn.conn_id != conn_id || slot.request_id != id) return;  // answered during the call

  if (decision < 0) {
    send_waiting(ep, slot, now);
    ep_report(ep, KVX_STATUS_REQUEST_HELD, "%llu %s", static_cast<unsigned long long>(slot.info.viewer_id),
              slot.info.viewer_name);
  } else if (decision > 0) {
    const int forced = admit == 1;
    if (forced || is_head(ep, slot))
      request_apply_answer(ep, slot, 1, nullptr, nullptr, nullptr, forced, now);
    else
      request_finish(ep, slot, kOutcomeBusy, kReasonBusy, now);
  } else {
    request_finish(ep, slot, kOutcomeRefused, kReasonRefused, now);
  }
}

uint32_t request_apply_answer(Endpoint* ep, RequestSlot& slot, int accept, int (*hook)(void*), void* hook_arg,
                              RequestOutcome* out, int forced, uint64_t now) {
  Admission& adm = ep->adm;
  const uint64_t id = slot.request_id;
  uint32_t outcome;
  if (adm.answer_in_progress || ep->up()) {
    outcome = kOutcomeBusy;
  } else if (!forced && !is_head(ep, slot)) {
    outcome = kOutcomeNotOldest;
  } else if (now >= slot.deadline) {
    request_finish(ep, slot, kOutcomeTimedOut, kReasonTimedOut, now);
    outcome = kOutcomeTimedOut;
  } else if (now - slot.conn.last_rx > kSilenceUs) {
    request_finish(ep, slot, kOutcomeWithdrawn, 0, now);
    outcome = kOutcomeWithdrawn;
  } else if (!accept) {
    request_finish(ep, slot, kOutcomeRefused, kReasonRefused, now);
    outcome = kOutcomeRefused;
  } else {
    adm.answer_in_progress = 1;
    const int veto = hook ? hook(hook_arg) : 0;
    // The hook is the app's and may take long: the answer is judged at the time the hook returned.
    if (hook) now = clock_now_us();
    if (veto || slot.request_id != id || !slot.conn.conn_id || now >= slot.deadline) {
      if (slot.conn.conn_id && slot.request_id == id) request_finish(ep, slot, kOutcomeFailed, kReasonRefused, now);
      adm.answer_in_progress = 0;
      const OutcomeEntry* e = ring_find(adm.tables, id);
      outcome = e ? static_cast<uint32_t>(e->outcome) : kOutcomeFailed;
      fill_out(out, outcome, id, e ? e->session_id : 0);
      return outcome;
    }
    uint64_t session = 0;
    outcome = accept_into_session(ep, slot, now, &session);
    ring_record(adm.tables, outcome, id, session);
    app_request_outcome(ep, id, outcome);
    adm.answer_in_progress = 0;
    fill_out(out, outcome, id, session);
    return outcome;
  }
  fill_out(out, outcome, id, 0);
  return outcome;
}

void requests_tick(Endpoint* ep, uint64_t now) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    RequestSlot& s = ep->adm.slots[i];
    ConnRecord& c = s.conn;
    if (!c.conn_id) continue;
    if (c.state == kStateWaitingPerson) {
      if (now >= s.deadline)
        request_finish(ep, s, kOutcomeTimedOut, kReasonTimedOut, now);
      else if (now - c.last_rx > kSilenceUs)
        request_finish(ep, s, kOutcomeWithdrawn, 0, now);
      else if (now - s.last_waiting_tx >= kWaitingIntervalUs)
        send_waiting(ep, s, now);
      if (c.conn_id) relay_slot_tick(ep, c, now);  // the person may take long: the relay is still asked
      continue;
    }
    const uint64_t age = now - c.hello_time;
    if ((c.state == kStateHandshake && age > kDecideLimitUs) || (c.state != kStateHandshake && age > kOtherStateLimitUs)) {
      request_finish(ep, s, kOutcomeTimedOut, 0, now);
      continue;
    }
    if (c.state == kStateConnecting && age < kPunchWindowUs &&
        (s.last_punch_tx == 0 || now - s.last_punch_tx >= kPunchIntervalUs)) {
      uint8_t dg[kPunchDatagram];
      punch_build(dg, c.conn_id);
      for (uint32_t k = 0; k < c.candidate_count && k < kMaxCandidates; ++k) net_sendto(ep, c, c.candidates[k], dg, sizeof dg);
      s.last_punch_tx = now;
    }
    relay_slot_tick(ep, c, now);  // asks a relay that has not answered yet again
  }
}

}  // namespace kvx

using namespace kvx;

extern "C" int ep_answer_request(Endpoint* ep, uint64_t request_id, int accept, int (*hook)(void*), void* hook_arg,
                                 RequestOutcome* out) {
  if (!ep) {
    fill_out(out, kOutcomeNoSuchRequest, request_id, 0);
    return kOutcomeNoSuchRequest;
  }
  uint32_t rc;
  {
    Lock lock(ep->lock);
    if (const OutcomeEntry* e = ring_find(ep->adm.tables, request_id)) {
      rc = static_cast<uint32_t>(e->outcome);
      fill_out(out, rc, e->request_id, e->session_id);
    } else if (RequestSlot* s = slot_by_request_id(ep, request_id)) {
      rc = request_apply_answer(ep, *s, accept, hook, hook_arg, out, 0, clock_now_us());
    } else {
      rc = kOutcomeNoSuchRequest;
      fill_out(out, rc, request_id, 0);
    }
  }
  ep_wake(ep);
  return static_cast<int>(rc);
}

extern "C" int ep_accept_head_request(Endpoint* ep, uint64_t request_id, RequestEntry* out) {
  if (!ep || request_id == 0) return -1;
  int rc;
  {
    Lock lock(ep->lock);
    RequestSlot* s = nullptr;
    const uint64_t now = clock_now_us();
    if (ep->stopping || ep->adm.answer_in_progress || ep->up() || !(s = slot_by_request_id(ep, request_id))) {
      rc = -1;
    } else if (!is_head(ep, *s)) {
      rc = -2;
    } else if (now >= s->deadline || now - s->conn.last_rx > kSilenceUs) {
      request_finish(ep, *s, kOutcomeTimedOut, kReasonTimedOut, now);
      rc = -3;
    } else {
      if (s->phase == kPhaseHeld) {
        s->phase = kPhaseShown;
        s->shown_at = now;
        s->deadline = now + kPersonDeadlineUs;
      }
      rc = static_cast<int>(s->phase);
      if (out) *out = entry_of(*s);
    }
  }
  ep_wake(ep);
  return rc;
}

extern "C" int ep_request_info(Endpoint* ep, RequestInfo* out) {
  if (!ep || !out) return -1;
  Lock lock(ep->lock);
  if (!ep->is_host()) return -1;
  const int head = slot_head(ep->adm.slots, ep->adm.slot_count);
  const ConnRecord& c = ep->up() || head < 0 ? ep->conn : ep->adm.slots[head].conn;
  if (!c.peer_key_known || (c.state != kStateUp && c.state != kStateWaitingPerson)) return -1;
  request_info_of(c, out);
  return 0;
}

extern "C" void ep_set_request_hold(Endpoint* ep, int hold) {
  if (!ep) return;
  {
    Lock lock(ep->lock);
    ep->adm.request_hold = hold ? 1 : 0;
    if (!hold) {
      const uint64_t now = clock_now_us();
      for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
        RequestSlot& s = ep->adm.slots[i];
        if (!s.conn.conn_id || s.phase != kPhaseHeld) continue;
        s.phase = kPhasePlain;
        s.deadline = deadline_released(s);
        if (s.deadline <= now) request_finish(ep, s, kOutcomeTimedOut, kReasonTimedOut, now);
      }
    }
  }
  ep_wake(ep);
}

extern "C" void ep_set_request_timeout(Endpoint* ep, uint32_t seconds) {
  if (!ep) return;
  Lock lock(ep->lock);
  if (!ep->is_viewer() || ep->conn.state == kStateWaitingPerson) return;
  ep->adm.request_timeout_us = viewer_request_timeout(seconds);
}

// The host worker's listing of the pending requests and its lookup of one: the worker keeps its own
// queue of what the app was told, and checks it against the endpoint's slots before it acts.
extern "C" int ep_list_requests(Endpoint* ep, RequestEntry* out, int capacity) {
  if (!ep || (capacity > 0 && !out)) return -1;
  RequestEntry found[kMaxSlots];
  int count = 0;
  Lock lock(ep->lock);
  for (uint32_t i = 0; i < ep->adm.slot_count && count < kMaxSlots; ++i) {
    const RequestSlot& s = ep->adm.slots[i];
    if (s.conn.conn_id && s.request_id != 0) found[count++] = entry_of(s);
  }
  // Oldest first: ids rise in arrival order.
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (found[j].request_id < found[i].request_id) std::swap(found[i], found[j]);
  for (int i = 0; i < count && i < capacity; ++i) out[i] = found[i];
  return count;
}

extern "C" int ep_request_by_key(Endpoint* ep, uint64_t request_id, RequestEntry* out) {
  if (!ep || request_id == 0) return -1;
  Lock lock(ep->lock);
  if (ep->stopping) return -1;
  const RequestSlot* s = slot_by_request_id(ep, request_id);
  if (!s) return -1;
  if (out) *out = entry_of(*s);
  return static_cast<int>(s->phase);
}
