#include "routes.h"

#include <algorithm>
#include <cstring>

#include "elapsed.h"
#include "endpoint.h"
#include "handshake.h"
#include "log.h"
#include "packet.h"
#include "rv_wire.h"
#include "session.h"
#include "standins.h"
#include "video.h"

namespace kvx {
namespace {

const char* role_text(const Endpoint* ep) { return ep->is_host() ? "host" : "viewer"; }

void send_probe(Endpoint* ep, ConnRecord& c, uint64_t conn_id, uint8_t role, const Addr& relay,
                const uint8_t ticket[48]) {
  uint8_t dg[rv::kRelayProbeSize];
  const size_t n = rv::build_relay_probe(dg, sizeof dg, conn_id, role, ticket);
  if (n) net_sendto(ep, c, relay, dg, n);
}

BusyBinding* live_busy(Endpoint* ep, uint64_t conn_id, uint64_t now) {
  for (BusyBinding& b : ep->route.busy)
    if (b.conn_id != 0 && b.conn_id == conn_id && now < b.until) return &b;
  return nullptr;
}

// The viewer may use the relay: relay-only mode, or direct attempts that had their head start.
bool relay_allowed(const Endpoint* ep, uint64_t now) {
  return ep->cfg.route_mode == 2 || since(now, ep->conn.state_start) > kRelayAfterUs;
}

// Moves an up, direct session through the relay when the relay is much closer than the host.
void consider_closer_relay(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  SessionState& s = ep->s;
  if (ep->cfg.route_mode != 0 || !ep->up() || c.via_relay || !c.relay_confirmed || c.relay_srtt <= 0 ||
      s.rtt.samples == 0 || since(now, s.trace.relay_check) <= 1'000'000 || since(now, c.state_start) <= 3'000'000)
    return;
  s.trace.relay_check = now;
  const double host_us = s.rtt.min_rtt;
  const double relay_us = c.relay_min_rtt;
  const bool closer = host_us >= 20'000 && host_us <= 1e11 && relay_us > 0 && relay_us < host_us / 3;
  if (!ep->settings.relay_closer.value_or(closer)) return;
  log_print("sess", "relay is %.1f ms away vs %.1f ms to the host: moving the session through it", relay_us / 1000,
            host_us / 1000);
  c.direct_peer = c.peer;
  c.direct_known = 1;
  c.via_relay = 1;
  c.peer = c.relay;
  s.pacing.route_change = now;
  trace_epoch(ep, "relay_preferred");
  // What was learned about delays on the direct path says nothing about the relayed one.
  s.repair.smoothed_first_to_repair = 0;
  s.repair.largest_late = 0;
  video_route_changed(ep);
  ep_report(ep, KVX_STATUS_UP, "через реле (оно ближе: %.0f мс против %.0f мс)", relay_us / 1000, host_us / 1000);
}

// Takes an up, relayed session back to the direct path it had once nothing has come through the
// relay for a while (a relay that stopped, or lost its binding). When the direct path is gone too the
// session ends at the silence limit as before; when the relay was only slow, its next packet moves
// the session back onto it.
void leave_silent_relay(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  SessionState& s = ep->s;
  if (ep->cfg.route_mode != 0 || !ep->up() || !c.via_relay || !c.direct_known || c.direct_peer == c.relay ||
      since(now, c.last_rx) < kRelaySilentUs)
    return;
  char text[48];
  addr_format(c.direct_peer, text, sizeof text);
  log_print("sess", "nothing came through the relay for %.1f s: moving the session back to the direct path %s",
            static_cast<double>(since(now, c.last_rx)) / 1e6, text);
  c.via_relay = 0;
  c.peer = c.direct_peer;
  // The relay has to answer again before it can be chosen again.
  c.relay_confirmed = 0;
  c.relay_srtt = 0;
  c.relay_min_rtt = 0;
  rtt_drop_sample(ep);
  s.pacing.route_change = now;
  trace_epoch(ep, "relay_lost");
  s.repair.smoothed_first_to_repair = 0;
  s.repair.largest_late = 0;
  video_route_changed(ep);
  ep_report(ep, KVX_STATUS_UP, "напрямую %s", text);
}

}  // namespace

void relay_open(Endpoint* ep, ConnRecord& c, uint64_t now) {
  send_probe(ep, c, c.conn_id, ep->is_host() ? rv::kRoleHost : rv::kRoleViewer, c.relay, c.relay_ticket);
  c.relay_probe_time = now;
}

void busy_relay_open(Endpoint* ep, BusyBinding& b, uint64_t now) {
  send_probe(ep, ep->conn, b.conn_id, rv::kRoleHost, b.relay, b.ticket);
  b.last_probe = now;
}

void busy_relay_add(Endpoint* ep, uint64_t conn_id, const Addr& relay, const uint8_t ticket[32], uint64_t now) {
  if (live_busy(ep, conn_id, now)) return;
  for (BusyBinding& b : ep->route.busy) {
    if (b.conn_id != 0 && now < b.until) continue;
    b = BusyBinding{};
    b.conn_id = conn_id;
    b.until = now + kBusyBindingUs;
    b.relay = relay;
    std::memcpy(b.ticket, ticket, rv::kTicketBytes);
    busy_relay_open(ep, b, now);
    return;
  }
}

void busy_relays_tick(Endpoint* ep, uint64_t now) {
  for (BusyBinding& b : ep->route.busy) {
    if (b.conn_id == 0) continue;
    if (now >= b.until)
      b = BusyBinding{};
    else if (since(now, b.last_probe) >= kRelayProbeUs)
      busy_relay_open(ep, b, now);
  }
}

bool busy_relay_on_datagram(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  const uint64_t id = get_u64(d + 1);
  BusyBinding* b = id ? live_busy(ep, id, now) : nullptr;
  if (!b) return false;
  if (d[0] == kDgHello) {
    net_send_refusal(ep, from, id, 4, 0);
    return true;
  }
  if (d[0] != kDgRelayAnswer || !(from == b->relay)) return false;
  uint8_t cookie[16];
  if (!rv::relay_answer_cookie(d, n, cookie)) return true;  // nothing to go on yet
  if (std::memcmp(cookie, b->ticket + rv::kTicketBytes, 16) == 0) {
    // Bound: the relay passes the refusal on to a viewer that may only be reachable through it.
    net_send_refusal(ep, b->relay, id, 4, 0);
  } else {
    std::memcpy(b->ticket + rv::kTicketBytes, cookie, 16);
    busy_relay_open(ep, *b, now);
  }
  return true;
}

void relay_on_answer(Endpoint* ep, ConnRecord& c, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  if (!c.relay_known || c.conn_id == 0 || !(from == c.relay) || get_u64(d + 1) != c.conn_id) return;
  c.relay_confirmed = 1;
  if (c.relay_probe_time != 0 && since(now, c.relay_probe_time) < kRelaySampleLimitUs) {
    const auto sample = static_cast<double>(since(now, c.relay_probe_time));
    c.relay_srtt = c.relay_srtt > 0 ? 0.7 * c.relay_srtt + 0.3 * sample : sample;
    if (c.relay_min_rtt <= 0 || sample < c.relay_min_rtt) c.relay_min_rtt = sample;
  }
  uint8_t cookie[16];
  if (rv::relay_answer_cookie(d, n, cookie) && std::memcmp(cookie, c.relay_ticket + rv::kTicketBytes, 16) != 0) {
    std::memcpy(c.relay_ticket + rv::kTicketBytes, cookie, 16);
    relay_open(ep, c, now);
  }
}

void relay_tick(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  if (c.relay_known && !c.relay_confirmed) {
    // A connecting viewer asks the relay only when its route mode and the head start allow.
    const bool asking = c.state == kStateHandshake || c.state == kStateUp ||
                        (c.state == kStateConnecting && (ep->is_host() || relay_allowed(ep, now)));
    if (asking && since(now, c.relay_probe_time) >= kRelayProbeUs) relay_open(ep, c, now);
  } else if (c.relay_confirmed && ep->up() && since(now, c.relay_probe_time) >= kRelayRefreshUs) {
    relay_open(ep, c, now);
  }
  if (ep->is_viewer()) {
    leave_silent_relay(ep, now);
    consider_closer_relay(ep, now);
  }
}

void relay_slot_tick(Endpoint* ep, ConnRecord& c, uint64_t now) {
  if (c.relay_known && !c.relay_confirmed && since(now, c.relay_probe_time) >= kRelayProbeUs) relay_open(ep, c, now);
}

void route_try_relay(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  if (!c.relay_known || !relay_allowed(ep, now)) return;
  if (c.relay_confirmed)
    hello_send(ep, c, c.relay);
  else if (c.relay_probe_time == 0 || since(now, c.relay_probe_time) >= kRelayProbeUs)
    relay_open(ep, c, now);
}

void hello_send(Endpoint* ep, ConnRecord& c, const Addr& to) {
  uint8_t dg[kDatagramHeader + kHelloBytes];
  dg[0] = kDgHello;
  put_u64(dg + 1, c.conn_id);
  std::memcpy(dg + kDatagramHeader, c.hello, c.hello_len);
  net_sendto(ep, c, to, dg, kDatagramHeader + c.hello_len);
}

void ping_tick(Endpoint* ep, uint64_t now) {
  RttState& r = ep->s.rtt;
  if (!ep->up() || (r.last_ping != 0 && since(now, r.last_ping) < kPingIntervalUs)) return;
  ++r.ping_counter;
  if (ep->settings.rtt_trace) {
    PingTrace& t = ep->s.trace;
    for (TraceEntry& e : t.ring) {
      if ((e.id || e.enqueue) && since(now, e.enqueue) > 2'000'000) {
        log_print("pingtrace", "conn=%016llx role=%s epoch=%u timeout id=%u enqueue_us=%llu send_us=%llu",
                  static_cast<unsigned long long>(ep->conn.conn_id), role_text(ep), t.epoch, e.id,
                  static_cast<unsigned long long>(e.enqueue), static_cast<unsigned long long>(e.send));
        e = TraceEntry{};
      }
    }
    t.ring[r.ping_counter % kTraceRing] = TraceEntry{r.ping_counter, now, 0};
  }
  uint8_t body[12];
  put_u32(body, r.ping_counter);
  put_u64(body + 4, now);
  sess_queue_record(ep, kQueueUrgent, kRecPing, body, sizeof body, 0);
  r.last_ping = now;
}

void nack_send(Endpoint* ep, const uint64_t* numbers, size_t count) {
  constexpr size_t kTag = 8;
  const size_t fits = (kMaxDatagram - kDatagramHeader - 2 - kTag) / 6;
  count = std::min({count, fits, size_t{255}});
  ConnRecord& c = ep->conn;
  uint8_t dg[kMaxDatagram];
  dg[0] = kDgLossNotice;
  put_u64(dg + 1, c.conn_id);
  dg[9] = 0;
  dg[10] = static_cast<uint8_t>(count);
  size_t n = 11;
  for (size_t i = 0; i < count; ++i, n += 6) put_u48(dg + n, numbers[i]);
  uint8_t mac[32];
  hmac_sha256(mac, std::span<const uint8_t>(c.keys.loss_key, 32), std::span<const uint8_t>(dg, n));
  std::memcpy(dg + n, mac, kTag);
  n += kTag;
  net_sendto(ep, c, c.peer, dg, n);
  ep->s.counters.asked_again += count;
}

const char* route_label(const Endpoint* ep, const Addr& a) {
  if (ep->conn.relay_known && a == ep->conn.relay) return "relay";
  return addr_private_v4(a) ? "lan" : "direct";
}

void trace_epoch(Endpoint* ep, const char* reason) {
  if (!ep->settings.rtt_trace) return;
  PingTrace& t = ep->s.trace;
  int abandoned = 0;
  for (TraceEntry& e : t.ring) {
    if (e.id || e.enqueue) ++abandoned;
    e = TraceEntry{};
  }
  ++t.epoch;
  log_print("pingtrace", "conn=%016llx role=%s epoch=%u route=%s mode=%d reason=%s abandoned=%d",
            static_cast<unsigned long long>(ep->conn.conn_id), role_text(ep), t.epoch, route_label(ep, ep->conn.peer),
            static_cast<int>(ep->cfg.route_mode), reason, abandoned);
}

void trace_pong_rx(Endpoint* ep, uint32_t id, uint64_t enqueue, const Addr& from, uint64_t read_time, int accepted) {
  if (!ep->settings.rtt_trace) return;
  PingTrace& t = ep->s.trace;
  TraceEntry& e = t.ring[id % kTraceRing];
  if (e.id != id || e.enqueue != enqueue || e.send == 0) return;
  log_print("pingtrace",
            "conn=%016llx role=%s epoch=%u pong_rx id=%u enqueue_us=%llu send_us=%llu read_us=%llu raw_us=%llu "
            "srtt_us=%.0f send_route=%s recv_route=%s accepted=%d",
            static_cast<unsigned long long>(ep->conn.conn_id), role_text(ep), t.epoch, id,
            static_cast<unsigned long long>(enqueue), static_cast<unsigned long long>(e.send),
            static_cast<unsigned long long>(read_time), static_cast<unsigned long long>(since(read_time, enqueue)),
            ep->s.rtt.srtt, route_label(ep, ep->conn.peer), route_label(ep, from), accepted);
  e = TraceEntry{};
}

void trace_sent(Endpoint* ep, const uint8_t* pt, size_t len, uint64_t now) {
  if (!ep->settings.rtt_trace) return;
  PingTrace& t = ep->s.trace;
  for (size_t off = 4; len - off >= kRecordHeader;) {
    const uint8_t kind = pt[off];
    const uint16_t body = get_u16(pt + off + 1);
    off += kRecordHeader;
    if (body > len - off) break;
    const uint8_t* b = pt + off;
    off += body;
    if (kind == kRecPing && body >= 12) {
      TraceEntry& e = t.ring[get_u32(b) % kTraceRing];
      if (e.id == get_u32(b) && e.enqueue == get_u64(b + 4)) e.send = now;
    } else if (kind == kRecPong && body >= 20) {
      log_print("pingtrace",
                "conn=%016llx role=%s epoch=%u pong_tx id=%u enqueue_us=%llu read_us=%llu send_us=%llu send_route=%s",
                static_cast<unsigned long long>(ep->conn.conn_id), role_text(ep), t.epoch, get_u32(b),
                static_cast<unsigned long long>(get_u64(b + 4)), static_cast<unsigned long long>(get_u64(b + 12)),
                static_cast<unsigned long long>(now), route_label(ep, ep->conn.peer));
    }
  }
}

}  // namespace kvx
