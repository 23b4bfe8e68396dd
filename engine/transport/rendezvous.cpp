#include "rendezvous.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "admission.h"
#include "elapsed.h"
#include "endpoint.h"
#include "handshake.h"
#include "identity.h"
#include "known_hosts.h"
#include "log.h"
#include "packet.h"
#include "quil/base/atomic_file.h"
#include "routes.h"
#include "rv_wire.h"
#include "session.h"
#include "standins.h"

namespace kvx {
namespace {

constexpr uint64_t kResolveRetryUs = 5'000'000;
constexpr uint64_t kUnregisteredIntervalUs = 1'000'000;  // hellos and registrations until registered
constexpr uint64_t kKeepAliveUs = 15'000'000;     // once registered
constexpr uint64_t kServerSilenceUs = 65'000'000;
constexpr uint64_t kMinuteRetryUs = 1'000'000;
constexpr uint64_t kReregisterUs = 200'000;
constexpr int64_t kOffsetSlackMs = 500;
// No clock reads near this many ms since 1970 (some 285,000 years); a server time at or past it is
// not taken, so that the offset and every sum made with it stay far within int64.
constexpr uint64_t kLatestServerMs = uint64_t{1} << 53;

LocalAddressSource g_local_source = nullptr;

int64_t local_wall_ms() { return static_cast<int64_t>(clock_wall_us() / 1000); }

void send_to_server(Endpoint* ep, const uint8_t* d, size_t n) {
  if (n) net_sendto(ep, ep->conn, ep->rv.server, d, n);
}

int key_count(const RvState& rv) {
  return std::min<int>(1 + static_cast<int>(rv.extra_keys.size() / 32), kMinuteKeys);
}

void write_id_file(Endpoint* ep) {
  const std::string path = ep->data_dir + "/id";
  char text[24];
  std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(ep->rv.node_id));
  auto written = quil::write_file_atomic(path, std::string_view(text));
  if (!written) log_print("rv", "cannot write the id file: %s", written.error().message.c_str());
}

// 0x81: the server's token; register with it at once.
void on_challenge(Endpoint* ep, const uint8_t* d, size_t n, uint64_t now) {
  uint8_t token[16];
  if (!rv::parse_challenge(d, n, token)) return;
  std::memcpy(ep->rv.token, token, 16);
  ep->rv.token_valid = 1;
  rv_register(ep, now);
}

// 0x83. Taken only as the answer to the registration this host sent and still waits on, from the
// server's address. A server need not echo the registration's token (the plain answer carries none);
// one that does must name the token that registration carried, so an answer to an older
// registration cannot rewrite the id file or the reported address.
void on_registered(Endpoint* ep, const uint8_t* d, size_t n, uint64_t now) {
  RvState& r = ep->rv;
  rv::Registered a;
  if (!rv::parse_registered(d, n, &a)) return;
  if (!r.reg_outstanding) return;
  if (a.has_echo && !quil::equal_ct({a.echo, 16}, {r.reg_token, 16})) return;

  std::memcpy(r.token, a.token, 16);
  r.token_valid = 1;
  const uint64_t rtt_ms = since(now, r.last_reg_sent) / 1000;
  r.reg_rtt_ms = static_cast<int16_t>(std::min<uint64_t>(rtt_ms, rv::kRttMax));
  r.reg_outstanding = 0;

  const int kept_before = r.keeps_minutes;
  r.keeps_minutes = a.has_extra && (a.flags & rv::kFlagKeepsMinutes);
  r.holds_minute = a.has_extra && (a.flags & rv::kFlagHoldsMinute);
  if (a.has_extra && a.server_ms < kLatestServerMs) {
    const int64_t offset = static_cast<int64_t>(a.server_ms) - local_wall_ms();
    if (!r.offset_known || std::llabs(offset - r.offset_ms) > kOffsetSlackMs) {
      r.offset_ms = offset;
      r.offset_known = 1;
    }
  }
  const bool changed = !r.registered || a.id != r.node_id;
  r.registered = 1;
  r.node_id = a.id;
  if (changed) {
    write_id_file(ep);
    char id[16], seen[48];
    rv::id_format(a.id, id);
    addr_format(a.seen, seen, sizeof seen);
    log_print("rv", "registered as %s, seen from %s%s", id, seen,
              r.keeps_minutes ? ", the addresses that change are known there" : "");
    ep_report(ep, KVX_STATUS_REGISTERED, "%s", id);
  }
  if (r.reg_rtt_ms != r.reported_rtt_ms) {
    r.reported_rtt_ms = r.reg_rtt_ms;
    ep_report(ep, KVX_STATUS_RV_RTT, "%d", static_cast<int>(r.reg_rtt_ms));
  }
  if (r.keeps_minutes &&
      !(r.holds_minute && !r.reregister && r.registered_minute == rv_current_minute(ep)))
    rv_register_minutes(ep, now);
  if (changed || r.keeps_minutes != kept_before) rv_report_address(ep);
}

// What the server tells of the peer: its key, its candidate addresses and the relay with the ticket
// (a relay without address or port is no relay).
void take_peer(ConnRecord& c, const uint8_t key[32], const rv::AddrList& cands, const Addr& relay,
               const uint8_t ticket[32]) {
  std::memcpy(c.peer_key, key, 32);
  c.peer_key_known = 1;
  c.candidate_count = static_cast<uint32_t>(std::min<int>(cands.count, kMaxCandidates));
  for (uint32_t i = 0; i < c.candidate_count; ++i) c.candidates[i] = cands.a[i];
  if (relay.v4_net() != 0 && relay.port != 0) {
    c.relay = relay;
    std::memset(c.relay_ticket, 0, sizeof c.relay_ticket);
    std::memcpy(c.relay_ticket, ticket, rv::kTicketBytes);
    c.relay_rate = rv::ticket_rate_kbps(ticket) * 1000.0;
    c.relay_allowance = c.relay_rate * 0.125 * 0.95 * 0.5;
    c.relay_known = 1;
  }
}

// 0x85: the host's key, candidates and relay, or why there are none.
void on_lookup_answer(Endpoint* ep, const uint8_t* d, size_t n, uint64_t now) {
  ConnRecord& c = ep->conn;
  if (c.state != kStateLookingUp || c.conn_id == 0 || get_u64(d + 1) != c.conn_id) return;
  rv::LookupAnswer a;
  if (!rv::parse_lookup_answer(d, n, &a)) return;
  if (a.status != rv::kStatusOk) {
    sess_close(ep, Closer::peer, rv_lookup_failure_text(a.status), now);
    return;
  }
  take_peer(c, a.host_key, a.candidates, a.relay, a.ticket);
  // What the server says about the known-hosts check is kept for the record and never obeyed: a
  // rendezvous datagram must not be able to switch host-key pinning off.
  c.known_hosts_waived = a.waived ? 1 : 0;
  if (c.host_key_given) {
    // A pair's address (one that changes every minute) is pinned by the key the pair stored, and
    // never written to known_hosts.
    if (std::memcmp(c.host_key, a.host_key, 32) != 0) {
      sess_close(ep, Closer::peer, "по этому адресу другой компьютер", now);
      return;
    }
  } else if (known_hosts_check(ep->data_dir.c_str(), c.dialed, a.host_key) != 0) {
    sess_close(ep, Closer::peer, "ключ удалённого места изменился — возможна подмена, соединение прервано", now);
    return;
  }
  c.state = kStateConnecting;
  c.state_start = now;
  c.last_state_tx = 0;
  ep_report(ep, KVX_STATUS_CONNECTING, "соединение…");
}

// 0x86: a viewer looked this host up and is coming.
void on_viewer_notice(Endpoint* ep, const uint8_t* d, size_t n, uint64_t now) {
  rv::ViewerNotice v;
  if (!rv::parse_viewer_notice(d, n, &v)) return;
  const uint64_t id = get_u64(d + 1);
  if (id == 0 || rv_key_blocked(ep->rv, v.viewer_key) || id == ep->conn.conn_id) return;
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i)
    if (ep->adm.slots[i].conn.conn_id == id) return;

  const bool relay_given = v.relay.v4_net() != 0 && v.relay.port != 0;
  // The server lists first where it saw the viewer's lookup come from: requests are limited per
  // that address, never per one the viewer wrote into its lookup itself.
  const uint32_t source = v.candidates.count ? v.candidates.a[0].v4_net() : 0;
  RequestSlot* slot = request_slot_new(ep, id, source, now);
  if (!slot) {
    for (int i = 0; i < v.candidates.count; ++i) net_send_refusal(ep, v.candidates.a[i], id, 4, 0);
    if (relay_given) busy_relay_add(ep, id, v.relay, v.ticket, now);
    return;
  }
  ConnRecord& c = slot->conn;
  c.state = kStateConnecting;
  take_peer(c, v.viewer_key, v.candidates, v.relay, v.ticket);
  c.peer_node_id = get_u64(v.node_id);
  c.dialed = v.has_dialed ? v.dialed : 0;
}

// 0x9A: which of the registered minute addresses are taken.
void on_minute_answer(Endpoint* ep, const uint8_t* d, size_t n) {
  RvState& r = ep->rv;
  rv::MinuteAnswer a;
  if (!rv::parse_minute_answer(d, n, &a)) return;
  if (a.has_token) {
    std::memcpy(r.token, a.token, 16);
    r.token_valid = 1;
  }
  if (a.minute != r.table_minute || a.minute != r.last_minute_reg_minute) return;
  // Taken as the answer to the new addresses, it would have them reported and the registration that
  // carries them never sent: a viewer would dial an address the server does not know.
  if (r.minutes_unsent) return;
  r.holds_minute = 1;
  if (rv_table_mark_taken(r, a)) {
    r.reregister = 1;  // sent within 200 ms by rv_tick
  } else {
    r.reregister = 0;
    r.registered_minute = a.minute;
    rv_report_address(ep);
  }
}

}  // namespace

bool rv_key_blocked(const RvState& rv, const uint8_t key[32]) {
  const std::vector<uint8_t>& b = rv.blocked_keys;
  for (size_t i = 0; i + 32 <= b.size(); i += 32)
    if (std::memcmp(b.data() + i, key, 32) == 0) return true;
  return false;
}

void rv_set_local_address_source(LocalAddressSource source) { g_local_source = source; }

int rv_local_candidates(const Endpoint* ep, Addr* out, int room) {
  uint32_t ips[rv::kAddrListSend];
  room = std::min(room, rv::kAddrListSend);
  const int n = g_local_source ? g_local_source(ips, room) : net_local_addresses(ips, room);
  for (int i = 0; i < n && i < room; ++i) out[i] = Addr::v4(ips[i], ep->rv.bound_port);
  return std::clamp(n, 0, room);
}

uint32_t rv_current_minute(const Endpoint* ep) {
  const int64_t ms = local_wall_ms() + ep->rv.offset_ms;
  return ms > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(ms) / rv::kMinuteMs) : 0;
}

void rv_table_turn(RvState& r, uint32_t m) {
  if (m == r.table_minute) return;
  if (r.table_minute != 0 && r.table_minute < m && m - r.table_minute <= 2) {
    const uint32_t shift = m - r.table_minute;
    for (auto& key : r.candidates)
      for (uint32_t col = 0; col < 3; ++col) key[col] = col + shift < 3 ? key[col + shift] : 0;
  } else {
    std::memset(r.candidates, 0, sizeof r.candidates);
  }
  r.table_minute = m;
}

bool rv_table_mark_taken(RvState& r, const rv::MinuteAnswer& a) {
  bool moved = false;
  for (int key = 0; key < a.count && key < kMinuteKeys; ++key) {
    for (int col = 0; col < 3; ++col) {
      uint8_t& cand = r.candidates[key][col];
      if (a.taken(key, col) && cand < kTopCandidate) {
        ++cand;
        moved = true;
      }
    }
  }
  return moved;
}

const char* rv_lookup_failure_text(uint8_t status) {
  switch (status) {
    case rv::kStatusOffline:
      return "удалённое место не в сети";
    case rv::kStatusNoSuchAddress:
      return "такого адреса нет";
    case rv::kStatusNoTicket:
      return "нет билета на подключение: войдите в аккаунт";
    case rv::kStatusOtherComputer:
      return "по этому адресу другой компьютер";
    default:
      return "слишком много попыток, подождите";
  }
}

void rv_tick(Endpoint* ep, uint64_t now) {
  if (!ep->is_host()) return;
  RvState& r = ep->rv;
  if (!r.resolved) {
    if (ep->rv_host.empty() || (r.last_resolve != 0 && since(now, r.last_resolve) < kResolveRetryUs)) return;
    r.last_resolve = now;
    const std::string host = ep->rv_host;
    const uint32_t port = ep->cfg.rv_port;
    Addr found;
    // A name lookup can take seconds: the lock is not held meanwhile.
    ep->lock.unlock();
    const int rc = net_resolve(host.c_str(), port, &found);
    ep->lock.lock();
    if (rc == 0 && !r.resolved) {
      r.server = found;
      r.resolved = 1;
      log_print("ep", "rendezvous %s found", host.c_str());
    }
    return;
  }

  const uint64_t interval = r.registered ? (r.keepalive_set ? r.keepalive_us : kKeepAliveUs) : kUnregisteredIntervalUs;
  if (r.last_sent == 0 || since(now, r.last_sent) >= interval) {
    if (r.token_valid) {
      rv_register(ep, now);
    } else {
      uint8_t dg[rv::kHelloSize];
      send_to_server(ep, dg, rv::build_hello(dg, sizeof dg, ep->identity.ed_public));
    }
    r.last_sent = now;
  }

  if (r.registered && r.keeps_minutes && r.token_valid) {
    const bool due = r.reregister || !r.holds_minute || r.registered_minute != rv_current_minute(ep);
    const uint64_t gap = r.reregister ? kReregisterUs : kMinuteRetryUs;
    if (due && (r.last_minute_reg == 0 || since(now, r.last_minute_reg) > gap)) rv_register_minutes(ep, now);
  }

  if (r.registered && since(now, r.last_heard) > kServerSilenceUs) {
    r.registered = 0;
    r.token_valid = 0;
    r.reg_outstanding = 0;
    r.reported_rtt_ms = -1;
    ep_report(ep, KVX_STATUS_RV_LOST, "нет связи с сервером адресов");
  }
}

void rv_register(Endpoint* ep, uint64_t now) {
  RvState& r = ep->rv;
  Addr cands[rv::kAddrListSend];
  const int count = rv_local_candidates(ep, cands, rv::kAddrListSend);
  uint8_t dg[rv::kMaxRegistration];
  const size_t len = rv::build_registration_unsigned(dg, sizeof dg, ep->identity.ed_public, r.token, r.node_id,
                                                     ep->node_name, std::strlen(ep->node_name), cands, count);
  if (len == 0) return;  // too long to send: the next round tries again
  uint8_t sig[64];
  if (identity_sign_raw(ep->identity, dg + rv::kFrame, len - rv::kFrame, sig) != 0) return;
  const size_t total = rv::finish_registration(dg, len, sig, static_cast<uint16_t>(r.reg_rtt_ms));
  send_to_server(ep, dg, total);
  r.last_sent = now;
  r.last_reg_sent = now;
  r.reg_outstanding = 1;
  std::memcpy(r.reg_token, r.token, 16);
}

void rv_register_minutes(Endpoint* ep, uint64_t now) {
  RvState& r = ep->rv;
  const uint32_t m = rv_current_minute(ep);
  rv_table_turn(r, m);
  const int keys = key_count(r);
  uint32_t addrs[kMinuteKeys][3];
  for (int k = 0; k < keys; ++k) {
    for (uint32_t col = 0; col < 3; ++col) {
      const uint32_t minute = m - 1 + col;
      if (k == 0)
        addrs[0][col] = r.rotating ? rv::minute_address(r.address_key, rv::kKindOwn, minute, r.candidates[0][col]) : 0;
      else
        addrs[k][col] = rv::minute_address(r.extra_keys.data() + 32 * (k - 1), rv::kKindExtra, minute,
                                           r.candidates[k][col]);
    }
  }
  uint8_t dg[rv::kMaxMinuteRegistration];
  const size_t len = rv::build_minute_registration_unsigned(dg, sizeof dg, ep->identity.ed_public, r.token,
                                                            static_cast<uint8_t>(r.rotating), m, keys, addrs);
  uint8_t sig[64];
  if (len != 0 && identity_sign_raw(ep->identity, dg + rv::kFrame, len - rv::kFrame, sig) == 0)
    send_to_server(ep, dg, rv::finish_minute_registration(dg, len, sig));
  r.last_minute_reg = now;
  r.last_minute_reg_minute = m;
  r.minutes_unsent = 0;
}

void rv_on_datagram(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  RvState& r = ep->rv;
  // Only the server's own address and port are heard: an answer from anywhere else cannot register
  // or redirect the endpoint.
  if (!r.resolved || !(from == r.server) || n < rv::kFrame) return;
  r.last_heard = now;
  const bool host = ep->is_host();
  switch (d[0]) {
    case rv::kChallenge:
      if (host) on_challenge(ep, d, n, now);
      break;
    case rv::kRegistered:
      if (host) on_registered(ep, d, n, now);
      break;
    case rv::kLookupAnswer:
      if (!host) on_lookup_answer(ep, d, n, now);
      break;
    case rv::kViewerNotice:
      if (host) on_viewer_notice(ep, d, n, now);
      break;
    case rv::kMinuteAnswer:
      if (host) on_minute_answer(ep, d, n);
      break;
    default:
      break;
  }
}

void rv_send_lookup(Endpoint* ep, uint64_t) {
  ConnRecord& c = ep->conn;
  Addr cands[rv::kAddrListSend];
  const int count = rv_local_candidates(ep, cands, rv::kAddrListSend);
  uint8_t dg[rv::kLookupSize];
  send_to_server(ep, dg,
                 rv::build_lookup(dg, sizeof dg, c.conn_id, c.dialed, ep->identity.ed_public, ep->rv.node_id, cands,
                                  count, c.request_data, c.request_len, c.host_key_given ? c.host_key : nullptr));
}

void rv_report_address(Endpoint* ep) {
  RvState& r = ep->rv;
  uint32_t address = 0;
  uint64_t expiry = 0;
  if (!r.rotating || (r.registered && !r.keeps_minutes)) {
    address = static_cast<uint32_t>(r.node_id);
  } else if (r.registered_minute != 0) {
    const auto m = static_cast<uint32_t>(r.registered_minute);
    const int64_t col = static_cast<int64_t>(m) - static_cast<int64_t>(r.table_minute) + 1;
    const uint8_t cand = col >= 0 && col < 3 ? r.candidates[0][col] : 0;
    address = rv::minute_address(r.address_key, rv::kKindOwn, m, cand);
    expiry = static_cast<uint64_t>(static_cast<int64_t>(m + 1ull) * static_cast<int64_t>(rv::kMinuteMs) - r.offset_ms);
  }
  if (address == r.reported_address && expiry == r.reported_expiry) return;
  r.reported_address = address;
  r.reported_expiry = expiry;
  ep_report(ep, KVX_STATUS_ADDRESS, "%09u %llu", address, static_cast<unsigned long long>(expiry));
}

}  // namespace kvx

extern "C" uint32_t rv_minute_address(const uint8_t key[32], uint8_t kind, uint32_t minute, uint8_t candidate) {
  return kvx::rv::minute_address(key, kind, minute, candidate);
}
