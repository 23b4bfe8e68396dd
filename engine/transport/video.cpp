#include "video.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "app_calls.h"
#include "endpoint.h"
#include "fec.h"
#include "log.h"
#include "packet.h"
#include "session.h"
#include "wire.h"

namespace kvx {
namespace {

constexpr uint64_t kStatsIntervalUs = 10'000'000;
constexpr uint64_t kQuietLineUs = 20'000;  // a frame is judged late only while packets still come
constexpr uint64_t kNone = UINT64_MAX;

struct Fragment {
  uint32_t frame;
  uint16_t index;
  uint16_t count;
  uint8_t flags;
  uint32_t reference;
  uint64_t capture;
};

void put_header(uint8_t* b, const Fragment& f) {
  put_u32(b, f.frame);
  put_u16(b + 4, f.index);
  put_u16(b + 6, f.count);
  b[8] = f.flags;
  put_u32(b + 9, f.reference);
  put_u64(b + 13, f.capture);
}

// A reliable media-queue record of one fragment; nullptr without memory.
QueuedRecord* fragment_record(const Fragment& f, const uint8_t* data, size_t len, uint64_t deadline) {
  uint8_t body[kFragmentHeader + kParityBytes];
  put_header(body, f);
  if (len) std::memcpy(body + kFragmentHeader, data, len);
  QueuedRecord* r = record_make(kRecVideo, body, kFragmentHeader + len);
  if (!r) return nullptr;
  r->reliable = true;
  r->frame = f.frame;
  r->deadline = deadline;
  return r;
}

// A key frame's parity waits behind the frames that come while its data is still queued: a frame
// after a key frame is shown only once the key frame is, which needs the key frame's data, not its
// parity; parity sent straight after the data held every such frame by the parity's own time (a
// quarter of a 150 KB key frame is 30 ms at 10 Mbit/s). Once the key frame's data has all left, new
// frames go behind the parity again, so it is late by the frames that overtook it, never for good.
// The record after which a new frame's records go: the one before the first parity record of a key
// frame whose data is still queued, else the tail.
QueuedRecord* new_frame_place(const SendQueue& q) {
  int64_t key_data = -1;  // a key frame with data fragments still queued
  QueuedRecord* prev = nullptr;
  for (QueuedRecord* r = q.head; r; prev = r, r = r->next) {
    if (r->frame < 0) continue;
    const uint8_t flags = r->bytes()[kRecordHeader + 8];
    if (!(flags & kFrameKey)) continue;
    if (!(flags & kFrameParity))
      key_data = r->frame;
    else if (r->frame == key_data)
      return prev;
  }
  return q.tail;
}

uint64_t request_spacing(const Endpoint* ep, double extra_us) {
  return static_cast<uint64_t>(1.5 * ep->s.rtt.srtt + extra_us);
}

// ---- The memory the slots hold -------------------------------------------------------------------

size_t block_bytes(uint32_t capacity) { return size_t{capacity} * kSlotBytesPerFragment; }
size_t parity_block_bytes(uint32_t groups) { return size_t{groups} * (kParityBytes + 1); }

void free_block(VideoState& v, FrameSlot& s) {
  std::free(s.block);
  v.held_bytes -= block_bytes(s.capacity);
  s.block = nullptr;
  s.capacity = 0;
}

void free_parity(VideoState& v, FrameSlot& s) {
  std::free(s.parity);
  v.held_bytes -= parity_block_bytes(s.groups);
  s.parity = nullptr;
  s.groups = 0;
}

// A slot keeps its buffer for the next frame that lands in it, unless the buffer is larger than an
// ordinary frame needs: each key frame grew another of the 256 slots to its size for good, so a view
// held more and more (up to the whole budget) although it needed a few frames' worth at a time.
constexpr uint32_t kKeptFragments = 16;  // 18 KB: idle slots hold at most 4.7 MB together

void release_large(VideoState& v, FrameSlot& s) {
  if (s.capacity <= kKeptFragments) return;
  free_block(v, s);
  free_parity(v, s);
}

// Whether `more` bytes fit the budget once `freed` bytes of `self` are let go; buffers of idle slots
// are given back first when they do not.
bool fits(VideoState& v, const FrameSlot& self, size_t more, size_t freed) {
  if (v.held_bytes - freed + more <= kAssemblyBudget) return true;
  for (FrameSlot& s : v.slots) {
    if (s.in_use || &s == &self) continue;
    if (s.block) free_block(v, s);
    if (s.parity) free_parity(v, s);
  }
  return v.held_bytes - freed + more <= kAssemblyBudget;
}

// Opens the slot for a new frame; false (the slot untouched) when its memory cannot be had.
bool slot_open(VideoState& v, FrameSlot& s, const Fragment& f, uint64_t now) {
  if (f.count > s.capacity) {
    const size_t need = block_bytes(f.count);
    if (!fits(v, s, need, block_bytes(s.capacity) + parity_block_bytes(s.groups))) return false;
    auto* block = static_cast<uint8_t*>(std::malloc(need));
    if (!block) return false;
    free_block(v, s);
    s.block = block;
    s.capacity = f.count;
    v.held_bytes += need;
  }
  if (s.in_use && !s.complete) ++v.skipped;  // an unfinished older frame 256 numbers back
  free_parity(v, s);
  s.in_use = 1;
  s.complete = 0;
  s.frame = f.frame;
  s.count = f.count;
  s.received = 0;
  s.flags = f.flags & ~kFrameParity;
  s.reference = f.reference;
  s.capture = f.capture;
  s.first_arrival = s.last_arrival = now;
  s.shortest_spacing = kNone;
  s.size = 0;
  std::memset(s.pns(), 0, size_t{f.count} * 8);
  std::memset(s.lengths(), 0, size_t{f.count} * 2);
  std::memset(s.present(), 0, f.count);
  return true;
}

bool parity_open(VideoState& v, FrameSlot& s, uint32_t groups) {
  const size_t need = parity_block_bytes(groups);
  if (!fits(v, s, need, 0)) return false;
  auto* p = static_cast<uint8_t*>(std::calloc(1, need));
  if (!p) return false;
  s.parity = p;
  s.groups = groups;
  v.held_bytes += need;
  return true;
}

// ---- Assembly ------------------------------------------------------------------------------------

void store(VideoState& v, FrameSlot& s, uint32_t i, const uint8_t* data, size_t len, uint64_t pn, uint64_t now) {
  s.present()[i] = 1;
  ++s.received;
  s.lengths()[i] = static_cast<uint16_t>(len);
  s.pns()[i] = pn;
  if (len) std::memcpy(s.data() + size_t{i} * kFragmentData, data, len);
  if (i + 1 == s.count) s.size = uint64_t{i} * kFragmentData + len;
  s.last_arrival = now;
  if (s.received == s.count && !s.complete) {
    s.complete = 1;
    ++v.completed;
    if (s.shortest_spacing != kNone) {
      const auto spacing = static_cast<double>(s.shortest_spacing);
      v.fragment_spacing = v.fragment_spacing == 0 ? spacing : 0.125 * spacing + 0.875 * v.fragment_spacing;
    }
  }
}

void repair_list_forget(RxState& rx, uint64_t pn) {
  for (uint32_t i = 0; i < rx.repair_count; ++i) {
    if (rx.repair[i].pn == pn) {
      rx.repair[i] = rx.repair[--rx.repair_count];
      return;
    }
  }
}

// The packet number a rebuilt fragment would have had: known when the fragments around it came in
// consecutive packets.
uint64_t rebuilt_packet_number(const FrameSlot& s, uint32_t d) {
  const uint8_t* present = s.present();
  int64_t j = static_cast<int64_t>(d) - 1;
  while (j >= 0 && !present[j]) --j;
  uint32_t k = d + 1;
  while (k < s.count && !present[k]) ++k;
  if (j < 0 || k >= s.count) return 0;
  const uint64_t pj = s.pns()[j], pk = s.pns()[k];
  return pk - pj == k - static_cast<uint64_t>(j) ? pj + (d - static_cast<uint64_t>(j)) : 0;
}

void rebuild(Endpoint* ep, FrameSlot& s, uint32_t g, uint64_t now) {
  if (s.groups == 0 || g >= s.groups || !s.parity_present()[g] || s.complete || g >= s.count) return;
  uint32_t missing = 0, missing_count = 0;
  for (uint32_t i = g; i < s.count; i += s.groups) {
    if (!s.present()[i]) {
      missing = i;
      if (++missing_count > 1) return;
    }
  }
  if (missing_count != 1) return;
  uint8_t out[kParityBytes];
  std::memcpy(out, s.parity_buffer(g), kParityBytes);
  uint16_t len = get_u16(out);
  for (uint32_t i = g; i < s.count; i += s.groups) {
    if (i == missing) continue;
    fec_xor(out + 2, s.data() + size_t{i} * kFragmentData, s.lengths()[i]);
    len ^= s.lengths()[i];
  }
  if (len > kFragmentData || (missing + 1 < s.count && len != kFragmentData)) return;
  const uint64_t pn = rebuilt_packet_number(s, missing);
  store(ep->s.video, s, missing, out + 2, len, pn, now);
  if (pn != 0) repair_list_forget(ep->s.rx, pn);
  ++ep->s.video.rebuilt;
}

void send_key_frame_request(Endpoint* ep, uint64_t now) {
  VideoState& v = ep->s.video;
  uint8_t body[8];
  put_u32(body, v.key_from);
  put_u32(body + 4, v.last_shown);
  sess_queue_record(ep, kQueueUrgent, kRecKeyFrame, body, sizeof body, 0);
  v.last_request = now;
}

// The lowest complete frame the picture can restart from, or nullptr.
FrameSlot* restart_candidate(VideoState& v) {
  FrameSlot* best = nullptr;
  for (FrameSlot& s : v.slots) {
    if (!s.in_use || !s.complete) continue;
    const bool usable = (s.flags & kFrameKey) || (v.started && (s.flags & kFrameRecovery) &&
                                                  s.reference <= v.key_from && s.frame >= v.key_from);
    if (usable && (!best || s.frame < best->frame)) best = &s;
  }
  return best;
}

// A key or recovery frame from key-from on is already on its way: its fragments still come (a large
// one takes longer than the limit to arrive whole, and asking again then only brings another).
bool restart_on_its_way(const VideoState& v, uint64_t now, double limit) {
  for (const FrameSlot& s : v.slots)
    if (s.in_use && !s.complete && s.frame >= v.key_from && (s.flags & (kFrameKey | kFrameRecovery)) &&
        static_cast<double>(now - s.last_arrival) < limit)
      return true;
  return false;
}

bool same_session(const Endpoint* ep, uint64_t session) { return ep->up() && ep->session_id == session; }

}  // namespace

// ---- Host ----------------------------------------------------------------------------------------

void video_on_key_frame_request(Endpoint* ep, Reader& body, uint64_t now) {
  const uint32_t wanted = reader_read_u32(body);
  if (body.error) return;
  VideoState& v = ep->s.video;
  if (v.kf_pending) {
    if (wanted < v.kf_requested) return;
    if (wanted == v.kf_requested) {
      if (v.kf_answer != 0) {
        for (const QueuedRecord* r = ep->queues[kQueueMedia].head; r; r = r->next)
          if (r->frame >= v.kf_answer) return;  // the answer is still on its way
        // It has left, but a large key frame is still arriving, or being repaired, when the viewer's
        // next request comes: a second one for the same loss would only add to the load. Asked
        // again for two round trips and a bit after we learned that it left, it was lost.
        if (v.kf_left == 0) v.kf_left = now;
        if (static_cast<double>(now - v.kf_left) <= 2 * ep->s.rtt.srtt + 50'000) return;
      }
      if (now - v.kf_time <= request_spacing(ep, 20'000)) return;
    }
  }
  v.kf_pending = 1;
  v.kf_answer = 0;
  v.kf_left = 0;
  v.kf_requested = wanted;
  v.kf_time = now;
  queue_remove_if(ep->queues[kQueueMedia], [wanted](const QueuedRecord& r) { return r.frame >= int64_t{wanted}; });
  log_print("video", "the viewer lost frame %u: a key frame", wanted);
  app_key_frame(ep, wanted, now);
}

// ---- Viewer --------------------------------------------------------------------------------------

void video_on_fragment(Endpoint* ep, Reader& r, uint64_t now) {
  Fragment f;
  f.frame = reader_read_u32(r);
  f.index = reader_read_u16(r);
  f.count = reader_read_u16(r);
  f.flags = reader_read_u8(r);
  f.reference = reader_read_u32(r);
  f.capture = reader_read_u64(r);
  if (r.error) return;
  const uint8_t* data = r.here();
  const size_t len = r.remaining();
  const bool parity = f.flags & kFrameParity;
  if (f.count == 0 || f.count > kMaxFragments) return;
  if (parity ? len != kParityBytes : (f.index >= f.count || len > kFragmentData)) return;
  // Every fragment but the last is full: a short one would hand the app a frame with a gap of
  // whatever the buffer held before.
  if (!parity && f.index + 1 < f.count && len != kFragmentData) return;
  VideoState& v = ep->s.video;
  if (v.started && f.frame < v.next) return;

  FrameSlot& s = v.slots[f.frame % kFrameSlots];
  if (!(s.in_use && s.frame == f.frame)) {
    if (!slot_open(v, s, f, now)) {
      ++v.refused_for_memory;
      return;
    }
    if (!v.newest_known || f.frame > v.newest_frame) {
      v.newest_known = 1;
      v.newest_frame = f.frame;
      v.newest_time = now;
    }
  }
  if (f.count != s.count) return;
  s.flags |= f.flags & (kFrameKey | kFrameRecovery);

  if (parity) {
    const uint32_t g = f.index & 0xff, groups = f.index >> 8;
    if (groups == 0 || g >= groups) return;
    if (s.groups == 0) {
      if (!parity_open(v, s, groups)) {
        ++v.refused_for_memory;
        return;
      }
    } else if (groups != s.groups) {
      return;
    }
    if (s.parity_present()[g]) return;
    std::memcpy(s.parity_buffer(g), data, kParityBytes);
    s.parity_present()[g] = 1;
    rebuild(ep, s, g, now);
  } else {
    const uint32_t i = f.index;
    if (s.present()[i]) return;
    if (s.received > 0 && i + 1 < s.count) s.shortest_spacing = std::min(s.shortest_spacing, now - s.last_arrival);
    store(v, s, i, data, len, ep->s.rx.last_pn, now);
    if (s.groups) rebuild(ep, s, i % s.groups, now);
  }
  view_video_recovery(ep, now);
}

void video_frame_complete(Endpoint* ep, FrameSlot& s) {
  VideoState& v = ep->s.video;
  VideoFrame f{};
  f.frame = s.frame;
  f.data = s.data();
  f.size = s.size;
  f.flags = s.flags & (kFrameKey | kFrameRecovery | kFrameTiles);
  f.capture_us = s.capture;
  f.capture_local_us = peer_time_to_local(ep, s.capture);
  f.arrived_us = s.last_arrival;
  f.first_arrival_us = s.first_arrival;
  ++v.shown;
  if (s.flags & kFrameKey) ++v.key_shown;
  v.last_shown = s.frame;
  app_video(ep, &f);
  s.in_use = 0;
  s.complete = 0;
  release_large(v, s);
}

void view_video_recovery(Endpoint* ep, uint64_t now) {
  VideoState& v = ep->s.video;
  const uint64_t session = ep->session_id;
  const double limit = frame_wait_limit(ep);

  // Hand over what is due; a callback may end the session, which frees the slots.
  while (same_session(ep, session)) {
    if (v.started && !v.stalled) {
      FrameSlot& s = v.slots[v.next % kFrameSlots];
      if (!(s.in_use && s.frame == v.next && s.complete)) break;
      v.next = s.frame + 1;
      video_frame_complete(ep, s);
      continue;
    }
    FrameSlot* from = restart_candidate(v);
    if (!from) break;
    const uint32_t frame = from->frame;
    for (FrameSlot& s : v.slots) {
      if (s.in_use && s.frame < frame) {
        s.in_use = s.complete = 0;
        ++v.skipped;
        release_large(v, s);
      }
    }
    if (v.stalled) {
      ++v.recoveries;
      log_print("video", "picture back after %.0f ms (frame %u, %s)", static_cast<double>(now - v.stall_start) / 1000,
                frame, (from->flags & kFrameKey) ? "key" : "recovery");
    }
    v.started = 1;
    v.stalled = 0;
    v.next = frame + 1;
    video_frame_complete(ep, *from);
  }
  if (!same_session(ep, session)) return;

  if (v.started && !v.stalled) {
    // The next frame is late when nothing of it (or of any later frame) came within the limit.
    uint64_t t0 = kNone;
    const FrameSlot& n = v.slots[v.next % kFrameSlots];
    if (n.in_use && n.frame == v.next) t0 = n.last_arrival;
    for (const FrameSlot& s : v.slots)
      if (s.in_use && s.frame > v.next) t0 = std::min(t0, s.first_arrival);
    if (t0 != kNone) {
      t0 = std::max(t0, ep->s.rx.last_late_burst);
      // A fragment asked for again comes behind whatever waits at the narrow link: behind a key frame
      // that filled its queue, the repair takes the queue's time on top of the round trip, and a key
      // frame asked for then only fills the queue again.
      const double late = limit + static_cast<double>(std::max<int64_t>(0, ep->s.rx.newest_qd));
      if (now - ep->s.rx.last_rx <= kQuietLineUs && now > t0 && static_cast<double>(now - t0) > late) {
        v.key_from = v.next;
        v.stalled = 1;
        v.stall_start = now;
        log_print("video", "frame %u did not come within %.0f ms: a key frame asked for", v.next, late / 1000);
        send_key_frame_request(ep, now);
      }
    }
  }
  if (!v.started) {
    // Fragments keep coming but no key frame completes: ask for one from the start.
    uint64_t t0 = kNone;
    for (const FrameSlot& s : v.slots)
      if (s.in_use) t0 = std::min(t0, s.first_arrival);
    if (t0 != kNone && now > t0 && static_cast<double>(now - t0) > limit + 100'000 &&
        now - v.last_request > request_spacing(ep, 20'000)) {
      v.key_from = 0;
      send_key_frame_request(ep, now);
    }
  }
  if (v.stalled && now - v.last_request > request_spacing(ep, 15'000) && !restart_on_its_way(v, now, limit))
    send_key_frame_request(ep, now);
}

void view_video_stats(Endpoint* ep, uint64_t now) {
  VideoState& v = ep->s.video;
  const Counters& k = ep->s.counters;
  const uint64_t current[6] = {v.shown, v.skipped, v.recoveries, k.asked_again, k.lost, k.bytes_received};
  if (v.stats_time != 0) {
    if (now - v.stats_time < kStatsIntervalUs) return;
    const double x = static_cast<double>(now - v.stats_time) / 1e6;
    const uint64_t* seen = v.stats_seen;
    log_print("video",
              "10 s: %.1f frames a second shown, %llu skipped, %llu recoveries%s, %llu packets asked again, %llu lost, "
              "%.0f kbit/s in, rtt %.0f ms, %s",
              static_cast<double>(current[0] - seen[0]) / x, static_cast<unsigned long long>(current[1] - seen[1]),
              static_cast<unsigned long long>(current[2] - seen[2]), v.stalled ? " (stuck now)" : "",
              static_cast<unsigned long long>(current[3] - seen[3]),
              static_cast<unsigned long long>(current[4] - seen[4]),
              static_cast<double>(current[5] - seen[5]) * 8 / x / 1000, ep->s.rtt.srtt / 1000,
              ep->conn.via_relay ? "relay" : "direct");
  }
  std::copy(current, current + 6, v.stats_seen);
  v.stats_time = now;
}

void video_slots_reset(Endpoint* ep) {
  VideoState& v = ep->s.video;
  for (FrameSlot& s : v.slots) {
    std::free(s.block);
    std::free(s.parity);
    s = FrameSlot{};
  }
  v.held_bytes = 0;
  v.next = v.started = v.stalled = v.key_from = v.last_shown = 0;
  v.stall_start = v.last_request = 0;
  v.newest_frame = 0;
  v.newest_known = 0;
  v.newest_time = 0;
  v.stats_time = 0;
}

void video_route_changed(Endpoint* ep) { ep->s.video.fragment_spacing = 0; }

uint32_t video_tail_missing(Endpoint* ep, uint64_t now) {
  const VideoState& v = ep->s.video;
  if (!v.newest_known || (v.last_request != 0 && v.last_request >= v.newest_time)) return 0;
  const FrameSlot& s = v.slots[v.newest_frame % kFrameSlots];
  if (!s.in_use || s.frame != v.newest_frame || s.complete) return 0;
  if (static_cast<double>(now - s.last_arrival) <= std::max(2'500.0, 2 * v.fragment_spacing)) return 0;
  int64_t highest = static_cast<int64_t>(s.count) - 1;
  while (highest >= 0 && !s.present()[highest]) --highest;
  return static_cast<uint32_t>(s.count - 1 - highest);
}

}  // namespace kvx

using namespace kvx;

extern "C" int sess_send_video_frame(Endpoint* ep, const uint8_t* data, uint64_t size, uint32_t frame, uint8_t flags,
                                     uint32_t reference, uint64_t capture_us) {
  if (!ep || (size && !data)) return -1;
  const uint64_t count = size == 0 ? 1 : (size + kFragmentData - 1) / kFragmentData;
  if (count > kMaxFragments) return -1;  // a viewer would never assemble it
  {
    Lock lock(ep->lock);
    if (!ep->up()) return -1;
    const uint64_t now = clock_now_us();
    const uint64_t deadline = now + kFrameDeadlineUs;
    Fragment f{frame, 0, static_cast<uint16_t>(count), static_cast<uint8_t>(flags & (kFrameKey | kFrameRecovery | kFrameTiles)),
               reference, capture_us};
    const uint32_t groups = fec_group_count(static_cast<uint32_t>(count), ep->s.parity_share);

    std::vector<QueuedRecord*> records;
    bool ok = true;
    try {
      records.reserve(count + groups);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    for (uint32_t i = 0; i < count && ok; ++i) {
      const uint64_t start = uint64_t{i} * kFragmentData;
      f.index = static_cast<uint16_t>(i);
      const auto len = static_cast<size_t>(std::min<uint64_t>(kFragmentData, size - start));
      QueuedRecord* r = fragment_record(f, len ? data + start : nullptr, len, deadline);
      ok = r != nullptr;
      if (ok) records.push_back(r);
    }
    Fragment p = f;
    p.flags |= kFrameParity;
    uint8_t parity[kParityBytes];
    for (uint32_t g = 0; g < groups && ok; ++g) {
      fec_build_parity(data, size, static_cast<uint32_t>(count), groups, g, parity);
      p.index = static_cast<uint16_t>(g | groups << 8);
      QueuedRecord* r = fragment_record(p, parity, kParityBytes, deadline);
      ok = r != nullptr;
      if (ok) records.push_back(r);
    }
    if (!ok) {
      for (QueuedRecord* r : records) record_free(r);
      return -1;
    }
    VideoState& v = ep->s.video;
    if (v.kf_pending && v.kf_answer == 0 && frame >= v.kf_requested) v.kf_answer = frame;
    SendQueue& media = ep->queues[kQueueMedia];
    QueuedRecord* after = new_frame_place(media);
    for (QueuedRecord* r : records) {
      queue_insert_after(media, after, r);
      after = r;
    }
    v.parity_sent += groups;
  }
  ep_wake(ep);
  return 0;
}

extern "C" int sess_send_audio(Endpoint* ep, const uint8_t* data, uint64_t len, uint32_t sequence, uint64_t capture_us) {
  if (!ep || len > kMaxSoundPacket || (len && !data)) return -1;
  {
    Lock lock(ep->lock);
    if (!ep->up()) return -1;
    uint8_t body[12 + kMaxSoundPacket];
    put_u32(body, sequence);
    put_u64(body + 4, capture_us);
    if (len) std::memcpy(body + 12, data, len);
    if (sess_queue_record(ep, kQueueUrgent, kRecSound, body, 12 + len, 1) == 0) return -1;
  }
  ep_wake(ep);
  return 0;
}

extern "C" int sess_ask_key_frame(Endpoint* ep, uint64_t id, uint32_t frame) {
  if (!ep) return -1;
  {
    Lock lock(ep->lock);
    if (id == 0 || !ep->up() || id != ep->session_id) return -1;
    VideoState& v = ep->s.video;
    if (!v.stalled) {
      const uint64_t now = clock_now_us();
      v.stalled = 1;
      v.key_from = frame;
      v.stall_start = now;
      log_print("video", "frame %u did not decode: a key frame asked for", frame);
      send_key_frame_request(ep, now);
    }
  }
  ep_wake(ep);
  return 0;
}
