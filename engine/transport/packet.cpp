#include "packet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app_calls.h"
#include "control.h"
#include "elapsed.h"
#include "endpoint.h"
#include "handshake.h"
#include "log.h"
#include "loss.h"
#include "routes.h"
#include "session.h"
#include "standins.h"
#include "video.h"

namespace kvx {
namespace {

// The handlers of the record walk. Returns false when the walk must stop (the session ended).
bool handle_record(Endpoint* ep, uint8_t kind, Reader& r, const Addr& from, int64_t delay_sample,
                   uint64_t now) {
  const bool host = ep->is_host();
  switch (kind) {
    case kRecVideo:
      if (!host) video_on_fragment(ep, r, now);
      break;
    case kRecSound:
      if (!host && ep->cfg.on_sound && r.size >= 12) {
        uint32_t seq = reader_read_u32(r);
        uint64_t capture = reader_read_u64(r);
        app_sound(ep, r.here(), r.remaining(), seq, peer_time_to_local(ep, capture));
      }
      break;
    case kRecInput:
      if (host && ep->up()) host_on_input_batch(ep, r, ep->s.rx.last_pn, now);
      break;
    case kRecLossReport:
      if (host) fec_on_loss_report(ep, r, now);
      break;
    case kRecPing:
      if (r.size >= 12) {
        uint8_t body[20];
        std::memcpy(body, r.data, 12);  // the ping id and its send time, echoed
        put_u64(body + 12, now);
        sess_queue_record(ep, kQueueUrgent, kRecPong, body, sizeof body, 0);
      }
      break;
    case kRecPong:
      sess_on_pong(ep, r, from, now);
      break;
    case kRecControl:
      control_on_record(ep, r, now);
      break;
    case kRecKeyFrame:
      if (host) video_on_key_frame_request(ep, r, now);
      break;
    case kRecInputAck:
      if (!host) viewer_on_input_ack(ep, r);
      break;
    case kRecPeerEnded:
      sess_close(ep, Closer::peer, "удалённая сторона завершила сеанс", now);
      return false;
    case kRecText:
      if (ep->cfg.on_text) {
        char text[1200];
        size_t n = std::min<size_t>(r.size, 1199);
        std::memcpy(text, r.data, n);
        text[n] = 0;
        app_text(ep, text);
      }
      break;
    case kRecBlobPiece:
      blob_on_piece(ep, r);
      break;
    case kRecBlobAck:
      blob_on_ack(ep, r);
      break;
    default:
      parts_on_record(ep, kind, r, delay_sample, now);
      break;
  }
  return true;
}

void repair_list_append(Endpoint* ep, uint64_t pn, uint64_t now, uint64_t first_delay) {
  RxState& rx = ep->s.rx;
  if (rx.repair_count == kRepairListMax) {
    rx.repair[0] = rx.repair[--rx.repair_count];
    ++ep->s.counters.lost;
  }
  RepairEntry& e = rx.repair[rx.repair_count++];
  e = RepairEntry{pn, now, now + first_delay, 0, 0};
}

// Gap bookkeeping for a packet newer than every one before it.
void note_gap(Endpoint* ep, uint64_t pn, uint32_t sender_clock, uint64_t now) {
  SessionState& s = ep->s;
  const uint64_t gap = pn - s.rx.highest - 1;
  if (gap == 0) {
    parts_arrival(ep, 0);  // every newest packet counts, or the loss share reads as half
    return;
  }
  const double limit = frame_wait_limit(ep);
  const auto advanced = static_cast<int32_t>(sender_clock - s.rx.highest_clock);
  uint32_t appended = 0;
  if (advanced > 4 * limit && advanced > 250'000) {
    s.counters.lost += gap;  // an outage: asking for all of it would only flood the line
  } else {
    const uint64_t take = std::min<uint64_t>(gap, 512);
    const double delay = std::max(1500.0, std::min(s.rtt.srtt / 4, 1.25 * s.repair.largest_late));
    for (uint64_t p = pn - take; p < pn; ++p) repair_list_append(ep, p, now, static_cast<uint64_t>(delay));
    appended = static_cast<uint32_t>(take);
  }
  parts_arrival(ep, appended);
}

// One-way queueing delay of a newest packet, against the smallest offset of the last ten seconds.
int64_t delay_sample(Endpoint* ep, uint32_t sender_clock, uint64_t now) {
  RxState& rx = ep->s.rx;
  if (now - rx.slot_start > 1'000'000) {
    rx.slot_index = (rx.slot_index + 1) % kDelaySlots;
    rx.slot_start = now;
    rx.delay_slot[rx.slot_index] = INT64_MAX;
  }
  // The two clocks may differ by anything, up to half the 32-bit range and beyond: read against the
  // session's first offset, the offsets of one path stay small and a difference near 2^31 µs cannot
  // wrap into 4,295 s of queueing. Only their differences are used.
  const uint32_t raw = static_cast<uint32_t>(now) - sender_clock;
  if (!rx.has_offset_base) {
    rx.offset_base = raw;
    rx.has_offset_base = 1;
  }
  const int64_t offset = static_cast<int32_t>(raw - rx.offset_base);
  rx.delay_slot[rx.slot_index] = std::min(rx.delay_slot[rx.slot_index], offset);
  const int64_t floor = *std::min_element(rx.delay_slot, rx.delay_slot + kDelaySlots);
  const int64_t sample = std::max<int64_t>(0, offset - floor);
  rx.qd_sum += static_cast<double>(sample);
  ++rx.qd_count;
  rx.qd_max = std::max(rx.qd_max, sample);
  rx.qd_min = std::min(rx.qd_min, sample);
  rx.newest_qd = sample;
  if (rx.prev_rx && now - rx.prev_rx > 20'000 && sample > 20'000) rx.last_late_burst = now;
  rx.highest_clock = sender_clock;
  return sample;
}

}  // namespace

double frame_wait_limit(const Endpoint* ep) { return std::clamp(1.6 * ep->s.rtt.srtt + 12'000, 30'000.0, 250'000.0); }

int64_t peer_time_to_local(const Endpoint* ep, uint64_t peer_us) {
  const double local = static_cast<double>(peer_us) - ep->s.rtt.clock_offset;
  // 2^63 is the first double past int64; converting one beyond the range is undefined.
  if (!(local < 9223372036854775808.0)) return INT64_MAX;
  if (local < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(local);
}

void net_on_datagram(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  if (n < kDatagramHeader) return;
  const uint8_t type = d[0];
  const uint64_t id = get_u64(d + 1);
  if (type == kDgSession) {
    if (id != 0 && id == ep->conn.conn_id) net_on_session_data(ep, d, n, from, now);
    return;
  }
  ConnRecord* c = &ep->conn;
  if (ep->is_host() && id != 0 && id != ep->conn.conn_id) {
    for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
      if (ep->adm.slots[i].conn.conn_id == id) {
        c = &ep->adm.slots[i].conn;
        break;
      }
    }
  }
  if (busy_relay_on_datagram(ep, d, n, from, now)) return;
  if (type >= 0x80 && type <= 0xbf) {
    if (type == kDgRelayAnswer)
      relay_on_answer(ep, *c, d, n, from, now);
    else if (type == kDgLossNotice) {
      if (id != 0 && id == ep->conn.conn_id) net_on_nack(ep, d, n, from, now);
    } else
      rv_on_datagram(ep, d, n, from, now);
    return;
  }
  if (type >= 0x40 && type <= 0x7f) hs_on_datagram(ep, *c, d, n, from, now);
}

void net_on_session_data(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  ConnRecord& c = ep->conn;
  SessionState& s = ep->s;
  if (c.state != kStateUp || n < kMinSessionDatagram || n > kMaxDatagram) return;

  const uint64_t pn = get_u48(d + 9);
  if (replay_window_seen(s.rx.replay, pn)) {
    ++s.counters.replays;
    return;
  }
  uint8_t pt[kMaxPlaintext];
  const long len = aead_open(c.keys.recv, pn, d, kSessionHeader, d + kSessionHeader, n - kSessionHeader, pt, sizeof pt);
  if (len < 4) return;
  // Only a packet that opened is marked: a forged one must not lock the genuine packet out.
  replay_window_mark(s.rx.replay, pn);

  s.rx.prev_rx = s.rx.last_rx;
  s.rx.last_rx = now;
  c.last_rx = now;
  ++s.counters.packets_received;
  s.counters.bytes_received += n;

  const uint32_t sender_clock = get_u32(pt);
  const bool newest = !s.rx.any || pn > s.rx.highest;

  // The peer moved (a new NAT mapping, a roaming laptop). Only a packet newer than every one seen
  // may move it, so an old packet replayed from elsewhere within the window cannot steer the session.
  // A session through the relay stays there while the relay passes packets on; once the relay has
  // been quiet a while, a packet from the peer's own address takes the session back to it.
  const bool relay_holds = c.via_relay && c.peer == c.relay && since(now, s.rx.prev_rx) < kRelayQuietUs;
  if (!(from == c.peer) && newest && !relay_holds) {
    c.peer = from;
    rtt_drop_sample(ep);
    c.via_relay = c.relay_known && from == c.relay;
    if (!c.via_relay) {
      c.direct_peer = from;
      c.direct_known = 1;
    }
    s.pacing.route_change = now;
    trace_epoch(ep, "peer_moved");
    char text[48];
    addr_format(from, text, sizeof text);
    log_print("sess", "peer moved to %s%s", text, c.via_relay ? " (relay)" : "");
  }

  int64_t sample = -1;
  if (!s.rx.any) {
    s.rx.any = 1;
    s.rx.highest = pn;
  } else if (pn > s.rx.highest) {
    note_gap(ep, pn, sender_clock, now);
    s.rx.highest = pn;
  } else {
    repair_on_arrival(ep, pn, now);
  }
  if (newest) sample = delay_sample(ep, sender_clock, now);
  s.rx.last_pn = pn;

  // The records. A callback may end the session (or start another); the walk stops there.
  const uint64_t session = ep->session_id;
  size_t off = 4;
  const auto total = static_cast<size_t>(len);
  while (total - off >= kRecordHeader) {
    const uint8_t kind = pt[off];
    const uint16_t body = get_u16(pt + off + 1);
    off += kRecordHeader;
    if (body > total - off) break;
    Reader r(pt + off, body);
    off += body;
    if (!handle_record(ep, kind, r, from, sample, now)) return;
    if (!ep->up() || ep->session_id != session) return;
  }

  uint32_t ack = 0;
  if (ep->is_host() && input_ack_take(ep, &ack)) {
    uint8_t b[4];
    put_u32(b, ack);
    sess_queue_record(ep, kQueueUrgent, kRecInputAck, b, sizeof b, 0);
  }
}

size_t sess_send_plaintext(Endpoint* ep, uint8_t* dg, size_t pt_len, uint64_t now, bool reliable) {
  ConnRecord& c = ep->conn;
  SessionState& s = ep->s;
  const uint64_t pn = s.next_pn++;  // used up even when sealing fails
  dg[0] = kDgSession;
  put_u64(dg + 1, c.conn_id);
  put_u48(dg + 9, pn);
  if (ep->settings.rtt_trace) trace_sent(ep, dg + kSessionHeader, pt_len, now);
  const long ct = aead_seal(c.keys.send, pn, dg, kSessionHeader, dg + kSessionHeader, pt_len, dg + kSessionHeader);
  if (ct < 0) return 0;
  const size_t n = kSessionHeader + static_cast<size_t>(ct);
  const TakenNote note{pn, now};
  net_sendto(ep, c, c.peer, dg, n, ep->is_host() ? &note : nullptr);
  s.pacing.bytes_since += n;
  if (reliable) {
    HistoryEntry& h = ep->history[pn % kRingEntries];
    h.pn = pn;
    h.valid = 1;
    h.first_send = now;
    h.last_resend = 0;
    h.resend_queued = 0;
    h.length = static_cast<uint16_t>(n);
    std::memcpy(h.datagram, dg, n);
  }
  return n;
}

void sess_seal_send(Endpoint* ep, QueuedRecord* rec, uint64_t now) {
  ConnRecord& c = ep->conn;
  if (rec->retransmission) {
    // The bytes sealed the first time, unchanged: sealing again under the same packet number would
    // reuse the nonce.
    net_sendto(ep, c, c.peer, rec->bytes(), rec->length);
    ++ep->s.counters.ready_sent;
    return;
  }
  uint8_t dg[kMaxDatagram];
  uint8_t* pt = dg + kSessionHeader;
  put_u32(pt, static_cast<uint32_t>(now));
  size_t len = 4;
  std::memcpy(pt + len, rec->bytes(), rec->length);
  len += rec->length;
  if (!rec->reliable) {
    SendQueue& urgent = ep->queues[kQueueUrgent];
    while (urgent.head && !urgent.head->reliable && !urgent.head->retransmission &&
           len + urgent.head->length <= kMaxPlaintext) {
      QueuedRecord* r = queue_pop(urgent);
      std::memcpy(pt + len, r->bytes(), r->length);
      len += r->length;
      record_free(r);
    }
  }
  sess_send_plaintext(ep, dg, len, now, rec->reliable);
}

void sess_note_taken(Endpoint* ep, const TakenNote& note, size_t n) {
  SessionState& s = ep->s;
  s.host_bytes_sent += n;
  ep->delivery[note.pn % kRingEntries] = DeliveryEntry{note.pn, note.now, s.host_bytes_sent};
}

void net_sendto(Endpoint* ep, ConnRecord& c, const Addr& to, const uint8_t* d, size_t n, const TakenNote* taken) {
  Counters& k = ep->s.counters;
  const double drop = ep->settings.drop;  // KORVEX_DROP: tests of repair
  if (drop > 0 && n > 0 && d[0] == kDgSession) {
    const uint64_t r = random_u64();
    if (drop > static_cast<double>(r % 1'000'000) / 1'000'000.0) {
      ++k.datagrams_sent;
      return;
    }
  }
  if (!out_batch_add(ep, to, d, n, taken)) {
    const bool took = ep->io && ep->io->send_to(to, d, n);
    if (took && taken) sess_note_taken(ep, *taken, n);
  }
  ++k.datagrams_sent;
  k.bytes_sent += n;
  if (&c == &ep->conn && c.relay_rate > 0 && c.via_relay && to == c.relay && n > 0 && d[0] != kDgRelayProbe)
    ep->s.pacing.relay_budget -= static_cast<double>(n);
}

void sess_on_pong(Endpoint* ep, Reader& r, const Addr& from, uint64_t rx_time) {
  RttState& t = ep->s.rtt;
  const uint32_t id = reader_read_u32(r);
  const uint64_t echoed = reader_read_u64(r);
  const uint64_t peer_rx = reader_read_u64(r);
  if (r.error) return;
  if (echoed > rx_time || static_cast<uint32_t>(t.ping_counter - id) > 10) return;
  if (t.any_accepted && static_cast<int32_t>(id - t.last_accepted) <= 0) {
    if (t.pending.pending && t.pending.id == id) return;
    trace_pong_rx(ep, id, echoed, from, rx_time, 0);
    return;
  }
  rtt_drop_sample(ep);
  t.last_accepted = id;
  t.any_accepted = 1;
  t.pending = PendingSample{1, from, echoed, peer_rx, rx_time, id};
}

void rtt_drop_sample(Endpoint* ep) {
  PendingSample& p = ep->s.rtt.pending;
  if (!p.pending) return;
  trace_pong_rx(ep, p.id, p.echoed, p.from, p.local_rx, 0);
  p.pending = 0;
}

void rtt_commit_sample(Endpoint* ep) {
  RttState& t = ep->s.rtt;
  PendingSample& p = t.pending;
  if (!p.pending) return;
  const double rtt = static_cast<double>(p.local_rx - p.echoed);
  if (t.samples == 0) {
    t.srtt = rtt;
    t.rttvar = rtt / 2;
  } else {
    t.rttvar = 0.75 * t.rttvar + 0.25 * std::fabs(t.srtt - rtt);
    t.srtt = 0.875 * t.srtt + 0.125 * rtt;
  }
  ++t.samples;
  t.min_rtt = std::min(t.min_rtt, rtt);
  const double offset =
      static_cast<double>(p.peer_rx) - (static_cast<double>(p.echoed) + static_cast<double>(p.local_rx)) / 2;
  t.ring_rtt[t.ring_pos] = rtt;
  t.ring_offset[t.ring_pos] = offset;
  t.ring_pos = (t.ring_pos + 1) % kRttRing;
  if (t.ring_count < kRttRing) ++t.ring_count;
  // The sample with the shortest round trip had the least queueing: its offset is the best estimate.
  uint32_t best = 0;
  for (uint32_t i = 1; i < t.ring_count; ++i)
    if (t.ring_rtt[i] < t.ring_rtt[best]) best = i;
  t.clock_offset = t.ring_offset[best];
  trace_pong_rx(ep, p.id, p.echoed, p.from, p.local_rx, 1);
  p.pending = 0;
}

}  // namespace kvx
