#pragma once
// Per-session state of the loss reports, the host's delivery samples and the video transport. Plain
// data, reset with the rest of the session: the slot buffers are freed first (video_slots_reset),
// then everything is zeroed.
#include <cstddef>
#include <cstdint>

namespace kvx {

constexpr uint32_t kFrameSlots = 256;           // slot = low 8 bits of the frame number
constexpr size_t kFragmentData = 1139;          // data bytes of every fragment but the last
constexpr size_t kParityBytes = 2 + kFragmentData;  // XORed length, XORed data
constexpr size_t kFragmentHeader = 21;          // frame, index, count, flags, reference, capture time
constexpr uint32_t kMaxFragments = 4000;        // per frame
constexpr uint32_t kMaxParityGroups = 255;
// Bytes a slot spends per fragment of its capacity: data, packet number, length, present flag.
constexpr size_t kSlotBytesPerFragment = kFragmentData + 8 + 2 + 1;
// What the viewer lets all its frame slots hold together. A frame can have 4000 fragments and there
// are 256 slots: without a bound a peer could make the viewer hold over a gigabyte of buffers. 64 MiB
// is a dozen of the largest frames, many times what a video stream keeps in flight.
constexpr size_t kAssemblyBudget = 64u << 20;

enum : uint8_t {
  kFrameKey = 1,
  kFrameRecovery = 2,
  kFrameParity = 4,
  kFrameTiles = 8,
};

// The viewer's side of the loss reports.
struct ReportOut {
  uint32_t counter;
  uint64_t last_report;  // 0: none yet
  double rx_rate;        // bit/s, computed once a second
  double loss;           // fraction of packets that had to be asked for
  int figures_any;
  uint64_t figures_time;
  uint64_t figures_bytes;
  uint64_t figures_packets;
  uint64_t figures_requests;
  double mean_qd_ms;
};

// The host's side of the loss reports.
struct ReportIn {
  uint32_t last_number;  // 0: none taken
  uint32_t last_bytes;
  uint32_t last_clock;
  int last_has_clock;
  double loss;  // estimate
  int loss_noted;
  uint32_t noted_requests;
  uint64_t noted_sent;
  uint32_t last_repair_us;
  uint64_t share_time;  // the parity share was last raised or confirmed
  double rx_rate;       // bit/s, smoothed
  double mean_qd_ms;
  uint32_t seen_requests;  // the viewer's count of first requests in the last report
  int requests_seen;
  uint64_t queue_time;      // the last report whose largest queueing delay stood over the high threshold
  uint32_t queue_requests;  // first requests that came with a standing queue, so far
  uint32_t noted_queue_requests;
  double path_loss;         // the loss estimate less the packets a standing queue dropped
  double backlog_bps;  // what the video gives up for the send queues' backlog, as of the last report
};

// The host's previous delivery sample and the three rates smoothed over the samples.
struct DeliverySample {
  int exists;
  uint64_t pn;
  uint64_t send_time;
  uint64_t bytes_so_far;
  uint32_t viewer_bytes;
  uint32_t viewer_clock;
  double send_rate;
  double delivery_rate;
  double receive_rate;
};

// One frame being assembled. `block` holds, for `capacity` fragments: packet numbers (u64), lengths
// (u16), present flags (u8), then the data (1139 bytes each); it is kept between frames and regrown
// only when a frame has more fragments. The parity block holds `groups` buffers of 1141 bytes, then
// a present flag per group.
struct FrameSlot {
  uint32_t frame;
  uint32_t in_use;
  uint32_t complete;
  uint16_t count;
  uint16_t received;  // data fragments present
  uint8_t flags;      // as on the wire, the parity bit cleared
  uint32_t reference;
  uint64_t capture;  // host clock
  uint64_t first_arrival;
  uint64_t last_arrival;
  uint64_t shortest_spacing;  // UINT64_MAX: none
  uint64_t size;
  uint8_t* block;
  uint32_t capacity;
  uint8_t* parity;
  uint32_t groups;  // 0 until the first parity fragment

  uint64_t* pns() const { return reinterpret_cast<uint64_t*>(block); }
  uint16_t* lengths() const { return reinterpret_cast<uint16_t*>(block + size_t{capacity} * 8); }
  uint8_t* present() const { return block + size_t{capacity} * 10; }
  uint8_t* data() const { return block + size_t{capacity} * 11; }
  uint8_t* parity_buffer(uint32_t g) const { return parity + size_t{g} * kParityBytes; }
  uint8_t* parity_present() const { return parity + size_t{groups} * kParityBytes; }
};

struct VideoState {
  FrameSlot slots[kFrameSlots];
  size_t held_bytes;  // what the slots' blocks hold together, within kAssemblyBudget

  // Viewer delivery.
  uint32_t next;
  uint32_t started;
  uint32_t stalled;
  uint32_t key_from;
  uint32_t last_shown;
  uint64_t stall_start;
  uint64_t last_request;
  uint32_t newest_frame;  // highest frame number a fragment was taken for
  int newest_known;
  uint64_t newest_time;   // when that frame was first seen
  double fragment_spacing;  // smoothed shortest spacing of a frame's fragments, µs
  uint64_t stats_time;      // 0: not started
  uint64_t stats_seen[6];

  // Viewer counters.
  uint64_t completed;
  uint64_t shown;
  uint64_t key_shown;
  uint64_t skipped;
  uint64_t recoveries;
  uint64_t rebuilt;
  uint64_t refused_for_memory;  // fragments dropped because the slots held their budget

  // Host.
  uint64_t parity_sent;
  uint32_t kf_pending;
  uint32_t kf_requested;
  uint32_t kf_answer;
  uint64_t kf_time;
  uint64_t kf_left;  // when a repeat first found the answer gone from the queue (0: not yet)
};

}  // namespace kvx
