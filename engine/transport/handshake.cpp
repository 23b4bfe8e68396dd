#include "handshake.h"

#include <algorithm>
#include <cstring>

#include "admission.h"
#include "endpoint.h"
#include "handshake_wire.h"
#include "identity.h"
#include "known_hosts.h"
#include "log.h"
#include "packet.h"
#include "rate.h"
#include "rendezvous.h"
#include "session.h"

namespace kvx {
namespace {

// Where a genuine repeat of this viewer's hello may come from.
bool from_known_place(const ConnRecord& c, const Addr& from) {
  if (from == c.peer || (c.relay_confirmed && from == c.relay)) return true;
  for (uint32_t i = 0; i < c.candidate_count && i < kMaxCandidates; ++i)
    if (from == c.candidates[i]) return true;
  return false;
}

void send_answer(Endpoint* ep, ConnRecord& c, const Addr& to) {
  uint8_t dg[kAnswerDatagram];
  dg_header(dg, kDgAnswer, c.conn_id);
  std::memcpy(dg + kDatagramHeader, c.hs.answer, c.hs.answer_len);
  net_sendto(ep, c, to, dg, kDatagramHeader + c.hs.answer_len);
}

void send_answer_refusal(Endpoint* ep, ConnRecord& c, const Addr& to, uint8_t code, uint32_t seconds) {
  uint8_t dg[kAnswerRefusalDatagram];
  answer_refusal_build(dg, c.conn_id, code, seconds);
  net_sendto(ep, c, to, dg, sizeof dg);
}

void send_ok(Endpoint* ep, ConnRecord& c, const Addr& to) {
  uint8_t dg[kOkDatagram];
  ok_build(dg, c.conn_id, c.hs.ok_mac);
  net_sendto(ep, c, to, dg, sizeof dg);
}

// A viewer turned away for this computer's security history (status kind 7): the words with the
// viewer's node id, then the fingerprint of the key it presented, where its datagrams came from and
// the name it gives itself. Everything but the key is the sender's word: the app groups the reports
// by the key, which a blocked viewer must present to be one and which a password attempt is bound to.
// No round trip to that address has proven anything when a viewer is turned away, so it is written
// as not verified. The name ends the line, cleaned as the host shows viewer names.
// A blocked viewer whose node id this host has not heard from the server is written without one.
enum class TurnedAway { wrong_password, password_absent, blocked, blocked_unknown_id };

void report_turned_away(Endpoint* ep, TurnedAway what, uint64_t node_id, const uint8_t key[32], const Addr& from,
                        const char* name) {
  char where[48];
  addr_format(from, where, sizeof where);
  char fpr[16] = {};
  key_fingerprint(key, fpr);
  char who[kMaxNodeName + 1] = {};
  name_for_report(name, name ? std::strlen(name) : 0, who, sizeof who);
  const auto id = static_cast<unsigned long long>(node_id);
  switch (what) {
    case TurnedAway::blocked_unknown_id:
      ep_report(ep, KVX_STATUS_REFUSED, "заблокированный зритель снова просит вход, ключ %s, непроверенный адрес %s, имя: %s",
                fpr, where, who);
      break;
    case TurnedAway::wrong_password:
      ep_report(ep, KVX_STATUS_REFUSED, "неверный пароль от зрителя %llu, ключ %s, непроверенный адрес %s, имя: %s", id,
                fpr, where, who);
      break;
    case TurnedAway::password_absent:
      ep_report(ep, KVX_STATUS_REFUSED,
                "вход по паролю, которого здесь нет, от зрителя %llu, ключ %s, непроверенный адрес %s, имя: %s", id, fpr,
                where, who);
      break;
    case TurnedAway::blocked:
      ep_report(ep, KVX_STATUS_REFUSED, "заблокированный зритель %llu снова просит вход, ключ %s, непроверенный адрес %s, имя: %s",
                id, fpr, where, who);
      break;
  }
}

// A blocked viewer's attempt on a connection the server announced, reported once however often its
// hello comes.
void report_blocked_once(Endpoint* ep, uint64_t conn_id, uint64_t node_id, const uint8_t key[32], const Addr& from,
                         const char* name) {
  Admission& a = ep->adm;
  for (uint64_t seen : a.blocked_reported)
    if (seen == conn_id && conn_id != 0) return;
  a.blocked_reported[a.blocked_reported_next] = conn_id;
  a.blocked_reported_next = (a.blocked_reported_next + 1) % (sizeof a.blocked_reported / sizeof a.blocked_reported[0]);
  report_turned_away(ep, TurnedAway::blocked, node_id, key, from, name);
}

// A blocked key's hello that found no request: everything in it but the key is the sender's word, and
// anyone who knows the key can send it with new connection ids, node ids and names as often as it
// likes. So a key's attempts (its connection ids: one attempt's repeated hellos share one) are
// reported up to a few in a window, and while every entry of the table holds a key whose window is
// open, a new key's not at all: the history gets a bounded number of such entries in a window,
// whatever comes. A person who asks again two or three times is each time heard (the app counts the
// tries on one row); a flood is not. The node id the hello states is not one the host knows, so none
// is reported.
constexpr uint64_t kBlockedReportWindowUs = 10'000'000;
constexpr int kBlockedReportsPerWindow = 3;

void report_blocked_key(Endpoint* ep, const uint8_t key[32], uint64_t conn_id, uint64_t now, const Addr& from,
                        const char* name) {
  BlockedKeyReport* entry = nullptr;
  BlockedKeyReport* free_entry = nullptr;
  for (BlockedKeyReport& r : ep->adm.blocked_keys_reported) {
    const bool open = r.at != 0 && now >= r.at && now - r.at < kBlockedReportWindowUs;
    if (open && std::memcmp(r.key, key, 32) == 0) entry = &r;
    if (!open && !free_entry) free_entry = &r;
  }
  if (entry) {
    if (entry->last_conn_id == conn_id || entry->reports >= kBlockedReportsPerWindow) return;
  } else {
    if (!free_entry) return;
    entry = free_entry;
    std::memcpy(entry->key, key, 32);
    entry->at = now ? now : 1;
    entry->reports = 0;
  }
  entry->last_conn_id = conn_id;
  ++entry->reports;
  report_turned_away(ep, TurnedAway::blocked_unknown_id, 0, key, from, name);
}

void send_waiting(Endpoint* ep, ConnRecord& c, const Addr& to) {
  uint8_t dg[kWaitingDatagram];
  waiting_build(dg, c.conn_id);
  net_sendto(ep, c, to, dg, sizeof dg);
}

// Step 8 of the hello in password mode: a viewer key has at most one password handshake at a time.
// A new hello takes the place of an attempt in progress only from that attempt's address: the key
// travels in clear, and a stranger's hello under it must not end the viewer's own attempt.
// False when this hello has been turned away.
bool one_password_login_per_key(Endpoint* ep, RequestSlot& slot, const Addr& from, uint64_t now) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    RequestSlot& other = ep->adm.slots[i];
    if (&other == &slot || !other.conn.conn_id || other.conn.state <= kStateConnecting ||
        other.conn.hs.mode != kModePassword || std::memcmp(other.conn.peer_key, slot.conn.peer_key, 32) != 0)
      continue;
    if (other.proven || other.request_id || addr_without_port(other.conn.peer) != addr_without_port(from)) {
      net_send_refusal(ep, from, slot.conn.conn_id, kReasonBusy, 0);
      request_finish(ep, slot, kOutcomeBusy, 0, now);
      return false;
    }
    request_finish(ep, other, kOutcomeWithdrawn, kReasonWrongPassword, now);
  }
  return true;
}

// Password hellos have a bound of their own among the request slots: a password hello answered and
// never confirmed holds its slot until the 20 s decision limit, and hellos under fresh keys from one
// address (which the per-address rule lets fill every slot) would turn the person's own request away
// as busy meanwhile. A password hello beyond the bound drops the oldest unanswered one first (told
// busy, as an evicted request is), so that the others stay free for requests.
void bound_password_handshakes(Endpoint* ep, RequestSlot& slot, uint64_t now) {
  const int bound = std::max(1, static_cast<int>(ep->adm.slot_count) / 2);
  for (;;) {
    RequestSlot* oldest = nullptr;
    int held = 0;
    for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
      RequestSlot& other = ep->adm.slots[i];
      if (&other == &slot || !other.conn.conn_id || other.conn.state != kStateHandshake ||
          other.conn.hs.mode != kModePassword || other.proven || other.request_id)
        continue;
      ++held;
      if (!oldest || other.conn.hello_time < oldest->conn.hello_time) oldest = &other;
    }
    if (held < bound || !oldest) return;
    request_finish(ep, *oldest, kOutcomeBusy, kReasonBusy, now);
  }
}

// The viewer's steps 8 to 12 once PRS is known: CPace, the agreements, the keys, the confirmation.
void viewer_confirm(Endpoint* ep, const Answer& a, const uint8_t prs[32], uint64_t now) {
  ConnRecord& c = ep->conn;
  uint8_t payload[kConfirmPayloadMax];
  size_t len = 0;
  const ConfirmBuild built = hs_viewer_confirm(c.hs, c.hello, c.hello_len, a, c.hs.answer, c.hs.answer_len, prs,
                                               ep->identity, c.extra_len ? c.extra_data : nullptr, c.extra_len,
                                               payload, &len);
  if (built == ConfirmBuild::ignore_answer) return;
  if (built == ConfirmBuild::failed) {
    sess_close(ep, Closer::peer, kTextHandshakeError, now);
    return;
  }
  conn_install_traffic(ep, c.hs.keys.v2h, c.hs.keys.h2v, c.hs.keys.loss);
  c.confirm_len = static_cast<uint32_t>(dg_header(c.confirm, kDgConfirm, c.conn_id) + len);
  std::memcpy(c.confirm + kDatagramHeader, payload, len);
  c.state = kStateHandshake;
  c.state_start = now;
  c.last_state_tx = now;
  net_sendto(ep, c, c.peer, c.confirm, c.confirm_len);
}

void viewer_on_refusal(Endpoint* ep, const uint8_t* d, size_t n, uint64_t now) {
  uint8_t reason;
  uint32_t value;
  refusal_parse(d, n, &reason, &value);
  char text[256];
  refusal_status_text(text, sizeof text, reason, value);
  ep_report(ep, KVX_STATUS_REFUSED, "%s", text);
  sess_reset(ep, now);
}

void viewer_on_waiting(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  c.state = kStateWaitingPerson;
  c.state_start = now;
  char code[8];
  hs_confirm_code(c.hs, code);
  ep_report(ep, KVX_STATUS_WAITING_PERSON, kTextWaitingFormat, code);
}

void host_dispatch(Endpoint* ep, uint8_t type, uint64_t id, const uint8_t* d, size_t n, const Addr& from,
                   uint64_t now) {
  if (id != 0 && id == ep->conn.conn_id && ep->up()) {
    if (type == kDgConfirm) net_on_confirm(ep, ep->conn, nullptr, d, n, from, now);
    return;
  }
  if (RequestSlot* slot = request_slot_find(ep, id)) {
    if (type == kDgHello)
      net_on_hello(ep, *slot, d, n, from, now);
    else if (type == kDgConfirm)
      net_on_confirm(ep, slot->conn, slot, d, n, from, now);
    return;
  }
  if (type != kDgHello) return;
  // A blocked viewer's notices are dropped, so its hellos never find a request: it is told that it
  // is refused, as it would be at a request's hello, rather than left to wait for its time-out.
  Hello h;
  if (n - kDatagramHeader <= kHelloBytes && hello_parse(d + kDatagramHeader, n - kDatagramHeader, &h) &&
      h.version == kProtocolVersion && rv_key_blocked(ep->rv, h.identity)) {
    report_blocked_key(ep, h.identity, id, now, from, h.name);
    uint8_t dg[kAnswerRefusalDatagram];
    answer_refusal_build(dg, id, kAnswerBlocked, 0);
    net_sendto(ep, ep->conn, from, dg, sizeof dg);
    return;
  }
  // Hellos come only for connections the rendezvous server announced; one that may still be
  // announced waits for its notice.
  if (request_could_enter(ep, id, now)) return;
  net_send_refusal(ep, from, id, kReasonBusy, 0);
}

void viewer_dispatch(Endpoint* ep, uint8_t type, uint64_t id, const uint8_t* d, size_t n, const Addr& from,
                     uint64_t now) {
  ConnRecord& c = ep->conn;
  if (id == 0 || id != c.conn_id) return;
  switch (type) {
    case kDgAnswer:
      if (c.state == kStateConnecting) net_on_host_answer(ep, d, n, from, now);
      break;
    case kDgOk:
      if ((c.state == kStateHandshake || c.state == kStateWaitingPerson) && n >= kOkDatagram &&
          hs_viewer_check_ok(c.hs, d + kDatagramHeader))
        sess_up(ep, now);
      break;
    case kDgRefusal:
      if (c.state >= kStateConnecting && c.state <= kStateWaitingPerson) viewer_on_refusal(ep, d, n, now);
      break;
    case kDgWaiting:
      if (c.state == kStateHandshake) viewer_on_waiting(ep, now);
      break;
    default:
      break;
  }
}

}  // namespace

void hs_on_datagram(Endpoint* ep, ConnRecord&, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  if (n < kDatagramHeader) return;
  const uint8_t type = d[0];
  const uint64_t id = get_u64(d + 1);
  if (ep->is_host())
    host_dispatch(ep, type, id, d, n, from, now);
  else
    viewer_dispatch(ep, type, id, d, n, from, now);
}

void net_send_refusal(Endpoint* ep, const Addr& to, uint64_t conn_id, uint8_t reason, uint32_t value) {
  uint8_t dg[kRefusalDatagram];
  refusal_build(dg, conn_id, reason, value);
  net_sendto(ep, ep->conn, to, dg, sizeof dg);
}

uint64_t hs_host_id_to_send(Endpoint* ep) { return ep->rv.rotating && ep->rv.keeps_minutes ? 0 : ep->rv.node_id; }

void net_on_hello(Endpoint* ep, RequestSlot& slot, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  ConnRecord& c = slot.conn;
  const uint8_t* payload = d + kDatagramHeader;
  const size_t len = n - kDatagramHeader;

  // A repeat of a hello already answered gets the same answer, without new key agreements.
  if ((c.state == kStateHandshake || c.state == kStateWaitingPerson || c.state == kStateUp) && c.hs.answer_len) {
    if (c.state != kStateUp && len == c.hello_len && std::memcmp(payload, c.hello, len) == 0 &&
        from_known_place(c, from))
      send_answer(ep, c, from);
    return;
  }
  if (c.state == kStateIdle) return;
  if (c.state != kStateConnecting) {
    send_answer_refusal(ep, c, from, kAnswerBusy, 0);
    return;
  }

  Hello h;
  if (len > sizeof c.hello || !hello_parse(payload, len, &h) || h.version != kProtocolVersion) return;
  // Only the viewer the server announced may speak for this connection: a hello under another key
  // is dropped before it can end or change the request.
  if (!c.peer_key_known || std::memcmp(h.identity, c.peer_key, 32) != 0) return;
  if (rv_key_blocked(ep->rv, h.identity)) {
    report_blocked_once(ep, c.conn_id, c.peer_node_id, h.identity, from, h.name);
    send_answer_refusal(ep, c, from, kAnswerBlocked, 0);
    request_finish(ep, slot, kOutcomeRefused, 0, now);
    return;
  }

  const uint64_t host_id = hs_host_id_to_send(ep);
  std::memcpy(c.hello, payload, len);
  c.hello_len = static_cast<uint32_t>(len);
  // The name is the viewer's own word: what reaches the request window, the session and the reports
  // is cleaned once, here.
  name_for_report(h.name, h.name_len, c.peer_name, sizeof c.peer_name);
  c.peer = from;
  c.via_relay = c.relay_known && from == c.relay;

  const bool password = h.mode == kModePassword && ep->pw.has_password;
  // A viewer that still has a password this host no longer takes. This report, the wrong password's
  // and the blocked viewer's (status kind 7, with the viewer's node id) are kept by the app in this
  // computer's security history. A viewer that only asks whether there is a password (its hello says
  // so, and it never sends a guess) tried none.
  if (h.mode == kModePassword && !ep->pw.has_password && !h.probe)
    report_turned_away(ep, TurnedAway::password_absent, c.peer_node_id, c.peer_key, from, c.peer_name);
  if (h.mode == kModePassword && !ep->pw.has_password && h.probe)
    log_print("auth", "a viewer asked whether this computer takes a password: it has none");
  PasswordGuard& guard = ep->adm.guard;
  if (password) {
    if (!one_password_login_per_key(ep, slot, from, now)) return;
    if (const uint32_t wait = password_hello_wait(guard, c.peer_key, from, now)) {
      send_answer_refusal(ep, c, from, kAnswerLocked, wait);
      request_finish(ep, slot, kOutcomeRefused, 0, now);
      return;
    }
    if (!ep->adm.admit && slot_head(ep->adm.slots, ep->adm.slot_count) >= 0) {
      net_send_refusal(ep, from, c.conn_id, kReasonBusy, 0);
      request_finish(ep, slot, kOutcomeBusy, 0, now);
      return;
    }
    bound_password_handshakes(ep, slot, now);
    if (!known_viewer(guard, c.peer_key)) slot.took_try = tries_take(guard, now);
  }

  c.hs.viewer_node_id = c.peer_node_id;  // as the notice announced it
  const PasswordState& pw = ep->pw;
  if (hs_host_answer(c.hs, h, ep->identity, host_id, password ? kModePassword : kModeRequest, pw.salt, pw.passes,
                     pw.memory_kib, pw.hash) != 0) {
    request_finish(ep, slot, kOutcomeRefused, 0, now);
    return;
  }
  c.state = kStateHandshake;
  send_answer(ep, c, from);
}

void net_on_confirm(Endpoint* ep, ConnRecord& c, RequestSlot* slot, const uint8_t* d, size_t n, const Addr& from,
                    uint64_t now) {
  if (c.conn_id != get_u64(d + 1)) return;
  const uint8_t* payload = d + kDatagramHeader;
  const size_t len = n - kDatagramHeader;
  if (c.state == kStateUp) {
    if (n == c.confirm_len && std::memcmp(d, c.confirm, n) == 0) send_ok(ep, c, c.peer);
    return;
  }
  if (c.state == kStateWaitingPerson) {
    uint8_t digest[64];
    sha512(digest, payload, len);
    if (slot && std::memcmp(digest, slot->confirm_digest, 64) == 0 &&
        (from == c.peer || (c.relay_confirmed && from == c.relay))) {
      c.last_rx = now;
      send_waiting(ep, c, from);
    }
    return;
  }
  if (c.state != kStateHandshake || !slot) return;
  Confirm cf;
  if (!confirm_parse(payload, len, &cf)) return;

  const bool password = c.hs.mode == kModePassword;
  uint8_t extra[kMaxExtraData];
  uint32_t extra_len = 0;
  if (!hs_host_verify(c.hs, c.hello, c.hello_len, cf, ep->identity, c.peer_key, extra, &extra_len)) {
    uint8_t reason = kReasonRefused;
    if (password) {
      auth_wrong_password(ep->adm.guard, c.peer_key, slot->took_try != 0, from, now);
      report_turned_away(ep, TurnedAway::wrong_password, c.peer_node_id, c.peer_key, from, c.peer_name);
      slot->took_try = 0;  // a wrong password keeps the try it took
      reason = kReasonWrongPassword;
    }
    net_send_refusal(ep, from, c.conn_id, reason, 0);
    request_finish(ep, *slot, kOutcomeRefused, 0, now);
    return;
  }

  slot->proven = 1;
  if (password) {
    auth_correct_password(ep->adm.guard, c.peer_key, now);
    if (slot->took_try) tries_give_back(ep->adm.guard);
    slot->took_try = 0;
  }
  c.peer = from;
  c.via_relay = c.relay_known && from == c.relay;
  addr_format(c.peer, c.peer_addr_text, sizeof c.peer_addr_text);
  c.password_login = password ? 1 : 0;
  std::memcpy(c.extra_data, extra, extra_len);
  c.extra_len = extra_len;
  secure_zero(extra, sizeof extra);
  std::memcpy(c.confirm, d, n);
  c.confirm_len = static_cast<uint32_t>(n);
  sha512(slot->confirm_digest, payload, len);
  c.last_rx = now;
  request_decide(ep, *slot, now);
}

void net_on_host_answer(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  ConnRecord& c = ep->conn;
  if (c.state != kStateConnecting || c.hashing) return;
  const uint8_t* payload = d + kDatagramHeader;
  const size_t len = n - kDatagramHeader;
  Answer a;
  switch (answer_parse(payload, len, &a)) {
    case AnswerRead::ignore:
      return;
    case AnswerRead::bad_version:
      sess_close(ep, Closer::peer, kTextBadVersion, now);
      return;
    case AnswerRead::refused: {
      char text[256];
      answer_refusal_text(text, sizeof text, a.refusal, a.wait_seconds);
      ep_report(ep, KVX_STATUS_REFUSED, "%s", text);
      sess_reset(ep, now);
      return;
    }
    case AnswerRead::accepted:
      break;
  }
  if (len > 256) return;

  if (c.peer_key_known) {
    if (std::memcmp(a.host_identity, c.peer_key, 32) != 0) {
      sess_close(ep, Closer::peer, kTextKeyNotDeclared, now);
      return;
    }
  } else {
    std::memcpy(c.peer_key, a.host_identity, 32);
    c.peer_key_known = 1;
    if (a.host_id != 0 && known_hosts_check(ep->data_dir.c_str(), a.host_id, a.host_identity) != 0) {
      sess_close(ep, Closer::peer, kTextKeyChanged, now);
      return;
    }
  }
  std::memcpy(c.hs.answer, payload, kAnswerPayload);  // the accepted form's bytes, as the host hashed them
  c.hs.answer_len = kAnswerPayload;
  c.peer = from;
  c.via_relay = c.relay_known && from == c.relay;

  if (!answer_cost_acceptable(a.passes, a.memory_kib)) {
    sess_close(ep, Closer::peer, kTextSuspiciousCost, now);
    return;
  }
  // A password login asked for without a password (a probe) ends at this answer either way: it only
  // learns whether that computer has a password, and no guess goes out to be booked there.
  const bool asked_password = c.login_mode == kModePassword;
  if (a.mode == kModePassword) {
    if (!asked_password || c.password[0] == 0) {
      sess_close(ep, Closer::peer, kTextNeedPassword, now);
      return;
    }
    c.hashing = 1;  // argon2id takes its time: hs_run_pending_hash does it without the lock
    return;
  }
  // A viewer that was given the password does not let a host in that never proves it knows it.
  if (asked_password) {
    sess_close(ep, Closer::peer, kTextNoPasswordProof, now);
    return;
  }
  const uint8_t zero_prs[32] = {};
  viewer_confirm(ep, a, zero_prs, now);
}

void (*hs_hash_probe)(Endpoint* ep) = nullptr;

void hs_run_pending_hash(Endpoint* ep) {
  uint64_t id;
  Answer a;
  char password[sizeof(ConnRecord::password)];
  {
    Lock lock(ep->lock);
    ConnRecord& c = ep->conn;
    if (ep->stopping || !c.hashing || c.state != kStateConnecting) return;
    id = c.conn_id;
    answer_parse(c.hs.answer, c.hs.answer_len, &a);
    std::memcpy(password, c.password, sizeof password);
    password[sizeof password - 1] = 0;
  }
  if (hs_hash_probe) hs_hash_probe(ep);
  uint8_t prs[32];
  const int rc = password_hash(password, a.salt, a.passes, a.memory_kib, prs);
  secure_zero(password, sizeof password);
  {
    Lock lock(ep->lock);
    ConnRecord& c = ep->conn;
    if (!ep->stopping && c.hashing && c.conn_id == id && c.state == kStateConnecting) {
      c.hashing = 0;
      if (rc != 0)
        sess_close(ep, Closer::peer, kTextNoMemory, clock_now_us());
      else
        viewer_confirm(ep, a, prs, clock_now_us());
    }
  }
  secure_zero(prs, sizeof prs);
}

}  // namespace kvx
