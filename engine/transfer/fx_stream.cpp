#include "fx_stream.h"

#include <algorithm>
#include <cstring>

#include "fx.h"

namespace kvx {

void fx_stream_reset(ReceiveStream& s, uint32_t offer, uint32_t item, uint64_t start, uint64_t now) {
  std::unique_ptr<uint8_t[]> ring = std::move(s.ring);
  s.~ReceiveStream();
  new (&s) ReceiveStream();
  s.ring = std::move(ring);
  s.offer = offer;
  s.item = item;
  s.start = s.read = s.contiguous = s.next = start;
  s.opened = s.last_data = s.window_start = now;
}

void fx_stream_forget(ReceiveStream& s) {
  s.contiguous = s.read;
  s.next = s.read;
  s.range_count = 0;
  s.outstanding_count = 0;
}

void fx_stream_set_limit(ReceiveStream& s, uint64_t limit) {
  s.limit = limit;
  if (s.contiguous >= limit && s.end == kFxUnknownEnd) s.end = limit;
}

uint64_t fx_stream_store(ReceiveStream& s, uint64_t offset, const uint8_t* data, size_t n, bool last, uint64_t now) {
  if (s.limit != kFxUnknownEnd && offset + n > s.limit) {
    // A peer that sends past the size it listed (flagged or not) is not followed: the item fails.
    s.code = kFxTooLong;
    return 0;
  }
  if (last && s.end == kFxUnknownEnd) s.end = offset + n;
  s.last_data = now;
  const uint64_t from = std::max(s.contiguous, offset);
  const uint64_t to = std::min({offset + n, s.read + kFxRing, s.end});
  if (from >= to) return 0;
  // Copy in one or two pieces around the ring's end.
  uint64_t at = from;
  while (at < to) {
    const uint64_t pos = at % kFxRing;
    const uint64_t len = std::min(to - at, kFxRing - pos);
    std::memcpy(s.ring.get() + pos, data + (at - offset), len);
    at += len;
  }
  s.window_bytes += to - from;

  // Merge into the sorted, disjoint ranges above contiguous.
  ByteRange merged{from, to};
  int first = 0;
  while (first < s.range_count && s.ranges[first].end < merged.start) ++first;
  int last_touch = first;
  while (last_touch < s.range_count && s.ranges[last_touch].start <= merged.end) {
    merged.start = std::min(merged.start, s.ranges[last_touch].start);
    merged.end = std::max(merged.end, s.ranges[last_touch].end);
    ++last_touch;
  }
  const int joined = last_touch - first;
  if (joined == 0) {
    if (s.range_count < kFxMaxRanges) {
      std::memmove(&s.ranges[first + 1], &s.ranges[first], sizeof(ByteRange) * (s.range_count - first));
      s.ranges[first] = merged;
      ++s.range_count;
    }
    // else: too scattered; these bytes will be asked for again
  } else {
    s.ranges[first] = merged;
    std::memmove(&s.ranges[first + 1], &s.ranges[last_touch], sizeof(ByteRange) * (s.range_count - last_touch));
    s.range_count -= joined - 1;
  }
  while (s.range_count > 0 && s.ranges[0].start <= s.contiguous) {
    s.contiguous = std::max(s.contiguous, s.ranges[0].end);
    std::memmove(&s.ranges[0], &s.ranges[1], sizeof(ByteRange) * (s.range_count - 1));
    --s.range_count;
  }
  // Everything listed has come: the item ends here whether or not the peer flagged it.
  if (s.limit != kFxUnknownEnd && s.contiguous >= s.limit && s.end == kFxUnknownEnd) s.end = s.limit;
  return to - from;
}

uint64_t fx_stream_window(double rate, double rtt) {
  const double w = 2 * rate / 8 * (std::max(rtt, 20'000.0) + 20'000) / 1e6 + 131'072;
  return static_cast<uint64_t>(std::min(w, static_cast<double>(kFxRing)));
}

namespace {

void ask_gaps(const ReceiveStream& s, uint64_t from, uint64_t to, std::vector<PieceAsk>& asks) {
  const auto add = [&](uint64_t a, uint64_t b) {
    if (a < b) asks.push_back({a, static_cast<uint32_t>(b - a)});
  };
  uint64_t at = from;
  for (int i = 0; i < s.range_count && at < to; ++i) {
    const ByteRange& r = s.ranges[i];
    if (r.end <= at) continue;
    if (r.start >= to) break;
    add(at, std::min(r.start, to));
    at = std::max(at, r.end);
  }
  add(at, to);
}

}  // namespace

bool fx_stream_ask(ReceiveStream& s, uint64_t now, double rtt, std::vector<PieceAsk>& asks) {
  if (now - s.window_start >= 200'000) {
    const double sample = s.window_bytes * 8e6 / static_cast<double>(now - s.window_start);
    s.rate = s.rate == 0 ? sample : 0.7 * s.rate + 0.3 * sample;
    s.window_bytes = 0;
    s.window_start = now;
  }
  int kept = 0;
  for (int i = 0; i < s.outstanding_count; ++i) {
    const Outstanding& o = s.outstanding[i];
    if (o.end > s.contiguous && (s.end == kFxUnknownEnd || o.start < s.end)) s.outstanding[kept++] = o;
  }
  s.outstanding_count = kept;
  if (kept > 0 && now - s.last_data > kFxGiveUpUs) {
    s.code = 21;
    return false;
  }

  uint64_t held = 0;
  for (int i = 0; i < s.range_count; ++i) held += s.ranges[i].end - s.ranges[i].start;
  // Bytes the peer sent unasked may run ahead of next; never count them as negative flight.
  s.next = std::max(s.next, s.contiguous);
  const auto in_flight = [&] { return s.next - s.contiguous > held ? s.next - s.contiguous - held : 0; };
  const auto wait_us = [&] { return static_cast<uint64_t>(in_flight() * 8e6 / std::max(s.rate, 2'000'000.0)); };

  // A piece still to come waits for what was asked before it, which the other side serves first (its
  // queue holds that, not the network), twice over for a rate that fell: asked for at a fixed time,
  // the same bytes came twice, at 40 Mbit/s a fifth of what came. A piece whose bytes after it came
  // lost a part on the way: its gaps are asked for again soon, and again without that wait, since a
  // gap that stays open holds the ring still (at 1 % loss and 30 ms the wait cost a third of the rate).
  const uint64_t highest = s.range_count ? s.ranges[s.range_count - 1].end : s.contiguous;
  for (int i = 0; i < s.outstanding_count; ++i) {
    Outstanding& o = s.outstanding[i];
    const bool hole = highest >= o.end;
    const double per_try = hole ? 1.25 * rtt + 5'000 : std::max(100'000.0, 2 * rtt);
    const double due = (hole ? 0.0 : 2.0 * static_cast<double>(o.wait)) + (std::min(o.tries, 4) + 1) * per_try;
    if (static_cast<double>(now - o.sent) >= due) {
      ask_gaps(s, std::max(o.start, s.contiguous), std::min(o.end, s.end), asks);
      o.tries++;
      o.sent = now;
      o.wait = wait_us();
    }
  }

  const uint64_t window = fx_stream_window(s.rate, rtt);
  uint64_t limit = s.read + kFxRing;
  if (s.size_hint && (s.prefetch || s.contiguous < s.size_hint)) limit = std::min(limit, s.size_hint);
  if (s.end != kFxUnknownEnd) limit = std::min(limit, s.end);
  limit = std::min(limit, s.limit);
  while (s.outstanding_count < kFxMaxOutstanding && s.next < limit && in_flight() < window) {
    const uint64_t to = std::min(s.next + kFxPiece, limit);
    asks.push_back({s.next, static_cast<uint32_t>(to - s.next)});
    s.outstanding[s.outstanding_count++] = {s.next, to, now, wait_us(), 0};
    s.next = to;
  }
  return true;
}

uint64_t fx_stream_take(ReceiveStream& s, uint8_t* out, uint64_t length) {
  const uint64_t n = std::min(length, s.contiguous - s.read);
  uint64_t done = 0;
  while (done < n) {
    const uint64_t pos = (s.read + done) % kFxRing;
    const uint64_t len = std::min(n - done, kFxRing - pos);
    std::memcpy(out + done, s.ring.get() + pos, len);
    done += len;
  }
  s.read += n;
  return n;
}

}  // namespace kvx
