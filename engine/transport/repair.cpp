#include "repair.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "elapsed.h"
#include "endpoint.h"
#include "packet.h"
#include "routes.h"
#include "video.h"
#include "quil/base/secure.h"

namespace kvx {
namespace {

constexpr size_t kNackHeader = 11;  // type, connection id, flags, count
constexpr size_t kNackTag = 8;
constexpr size_t kTailMax = 32;

void smooth(double& value, double sample) { value = value == 0 ? sample : 0.9 * value + 0.1 * sample; }

void remove_entry(RxState& rx, uint32_t i) { rx.repair[i] = rx.repair[--rx.repair_count]; }

void loss_tag(const Endpoint* ep, const uint8_t* d, size_t n, uint8_t out[kNackTag]) {
  uint8_t mac[32];
  hmac_sha256(mac, std::span<const uint8_t>(ep->conn.keys.loss_key, 32), std::span<const uint8_t>(d, n));
  std::memcpy(out, mac, kNackTag);
}

// Collects numbers for loss notices, sending each time 180 are gathered.
struct Batch {
  Endpoint* ep;
  uint64_t numbers[kNackMaxNumbers];
  size_t count = 0;

  void add(uint64_t pn) {
    numbers[count++] = pn;
    if (count == kNackMaxNumbers) flush();
  }
  void flush() {
    if (!count) return;
    nack_send(ep, numbers, count);
    ++ep->s.counters.nack_rounds;
    count = 0;
  }
};

}  // namespace

double repair_interval_us(const Endpoint* ep) {
  const double srtt = ep->s.rtt.srtt;
  double b = 1.2 * srtt + 2'000;
  const double c = ep->s.repair.smoothed_first_to_repair;
  if (c > 0) b = std::min(b, 1.5 * c + 1'000);
  return std::max(b, 4'000.0);
}

double repair_give_up_us(const Endpoint* ep) { return std::clamp(3 * ep->s.rtt.srtt + 60'000, 80'000.0, 600'000.0); }

void repair_on_arrival(Endpoint* ep, uint64_t pn, uint64_t now) {
  RxState& rx = ep->s.rx;
  RepairStats& st = ep->s.repair;
  for (uint32_t i = 0; i < rx.repair_count; ++i) {
    const RepairEntry& e = rx.repair[i];
    if (e.pn != pn) continue;
    const uint64_t d = since(now, e.detected);
    if (e.requests >= 1) {
      st.longest_repair = std::max(st.longest_repair, d);
      smooth(st.smoothed_repair, static_cast<double>(d));
      if (e.requests == 1) smooth(st.smoothed_first_to_repair, static_cast<double>(since(now, e.first_request)));
    } else {
      st.largest_late = std::max(st.largest_late, static_cast<double>(d));
    }
    remove_entry(rx, i);
    return;
  }
}

void repair_tick(Endpoint* ep, uint64_t now) {
  if (!ep->is_viewer() || !ep->up()) return;
  RxState& rx = ep->s.rx;
  RepairStats& st = ep->s.repair;
  const double give_up = repair_give_up_us(ep);
  const auto interval = static_cast<uint64_t>(repair_interval_us(ep));
  Batch batch{ep};

  for (uint32_t i = 0; i < rx.repair_count;) {
    RepairEntry& e = rx.repair[i];
    if (static_cast<double>(since(now, e.detected)) > give_up) {
      ++ep->s.counters.lost;
      remove_entry(rx, i);  // the entry swapped in is looked at next
      continue;
    }
    if (now >= e.next_request) {
      if (e.requests == 0) {
        e.first_request = now;
        ++st.first_requests;
      }
      ++e.requests;
      e.next_request = now + interval;
      batch.add(e.pn);
    }
    ++i;
  }

  // The end of the newest frame can go missing with no later packet to show the gap.
  if (static_cast<double>(since(now, ep->s.rel.last_tail_request)) > ep->s.rtt.srtt + 3'000) {
    const uint32_t k = video_tail_missing(ep, now);
    if (k > 0) {
      const uint64_t highest = rx.highest;
      const size_t take = std::min<size_t>({k, kTailMax, kNackMaxNumbers - batch.count});
      for (size_t j = 1; j <= take; ++j) batch.numbers[batch.count++] = highest + j;
      ++st.tail_requests;
      ep->s.rel.last_tail_request = now;
    }
  }
  batch.flush();
}

void net_on_nack(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
  ConnRecord& c = ep->conn;
  if (!ep->is_host() || !ep->up() || n < kNackHeader) return;
  const uint8_t flags = d[9];
  const size_t count = d[10];
  const size_t body = kNackHeader + 6 * count;
  // Every notice must carry its tag: a notice without one could come from anybody who can put the
  // relay's address on a datagram. One marked as sent by the relay must also come from it.
  if (n < body + kNackTag) return;
  if ((flags & 1) && !(c.via_relay && c.relay_known && from == c.relay)) return;
  uint8_t tag[kNackTag];
  loss_tag(ep, d, body, tag);
  if (!quil::equal_ct(std::span<const uint8_t>(tag, kNackTag), std::span<const uint8_t>(d + body, kNackTag))) return;

  const double srtt = ep->s.rtt.srtt;
  const double spacing = std::max(2'000.0, 0.8 * srtt);
  const double max_age = 2 * srtt + 560'000;
  // A datagram sent less than the round trip and the queueing delay the viewer last reported ago
  // cannot have reached it yet: it waits in a queue on the way. A tail request that a pause in the
  // arrivals set off asks for such datagrams; sent again, they only lengthened the queue they wait
  // in. Asked for again later, once they are overdue, they go.
  const double min_rtt = ep->s.rtt.min_rtt;
  const double on_the_way = min_rtt < 1e12 ? min_rtt + 1000 * ep->s.report_in.mean_qd_ms : 0;
  SendQueue& q = ep->queues[kQueueRetransmit];
  for (size_t i = 0; i < count; ++i) {
    const uint64_t pn = get_u48(d + kNackHeader + 6 * i);
    HistoryEntry& h = ep->history[pn % kRingEntries];
    if (!h.valid || h.pn != pn || h.resend_queued) continue;
    if (h.last_resend != 0 && static_cast<double>(since(now, h.last_resend)) < spacing) continue;
    const auto age = static_cast<double>(since(now, h.first_send));
    if (age > max_age || age < on_the_way) continue;
    if (q.bytes > kRetransmitQueueMax) return;
    QueuedRecord* r = record_new(h.length);
    if (!r) return;
    std::memcpy(r->bytes(), h.datagram, h.length);
    r->length = h.length;
    r->retransmission = true;
    r->repeats = pn;
    r->deadline = now + static_cast<uint64_t>(2 * srtt + 60'000);
    h.last_resend = now;
    h.resend_queued = 1;
    queue_push(q, r);
  }
}

}  // namespace kvx
