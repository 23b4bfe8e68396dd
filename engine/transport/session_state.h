#pragma once
// Per-session transport state: receive bookkeeping, the round-trip estimator, the sender's stores,
// pacing, rate control figures and counters. All of it returns to its start values with the
// session reset (sess_reset).
#include <cstddef>
#include <cstdint>

#include "crypto.h"
#include "media_state.h"
#include "netaddr.h"
#include "reliable_state.h"
#include "routes.h"
#include "wire.h"

namespace kvx {

constexpr size_t kRepairListMax = 1024;
constexpr size_t kRingEntries = 8192;  // repair history and delivery ring, indexed by packet number
constexpr int kDelaySlots = 10;
constexpr int kRttRing = 32;

// A packet number skipped by the arrivals, waiting to be repaired.
struct RepairEntry {
  uint64_t pn;
  uint64_t detected;
  uint64_t next_request;
  uint64_t first_request;
  uint16_t requests;
};

struct RepairStats {
  uint64_t longest_repair;        // since the last loss report
  double smoothed_repair;
  double smoothed_first_to_repair;
  double largest_late;            // µs a packet arrived late without being requested
  uint64_t first_requests;
  uint64_t tail_requests;
};

// One sealed reliable datagram as it was sent, kept so that a repair re-sends the same bytes.
struct HistoryEntry {
  uint64_t pn;
  uint64_t first_send;
  uint64_t last_resend;
  uint16_t length;
  uint8_t valid;
  uint8_t resend_queued;
  uint8_t datagram[kMaxDatagram];
};

// What the host had sent up to each packet, for the rate control's delivery samples.
struct DeliveryEntry {
  uint64_t pn;
  uint64_t send_time;
  uint64_t bytes_so_far;
};

struct PendingSample {
  int pending;
  Addr from;
  uint64_t echoed;    // our send time, echoed
  uint64_t peer_rx;   // the peer's receive time, its clock
  uint64_t local_rx;
  uint32_t id;
};

struct RttState {
  double srtt;     // µs
  double rttvar;   // µs
  double min_rtt;  // µs; 1e12 = none
  int samples;     // committed in this session
  uint32_t ping_counter;  // id of the last ping sent
  uint64_t last_ping;
  uint32_t last_accepted;
  int any_accepted;
  PendingSample pending;
  double ring_rtt[kRttRing];
  double ring_offset[kRttRing];
  uint32_t ring_pos;
  uint32_t ring_count;
  double clock_offset;  // peer clock minus ours, µs
};

struct RxState {
  ReplayWindow replay;
  uint64_t highest;
  int any;
  uint32_t highest_clock;  // sender clock of the newest packet
  uint64_t last_rx;
  uint64_t prev_rx;
  uint64_t last_pn;
  RepairEntry repair[kRepairListMax];
  uint32_t repair_count;
  int64_t delay_slot[kDelaySlots];  // one-way offsets, measured from offset_base
  uint32_t offset_base;  // the session's first one-way offset (low 32 bits of our clock − the sender's)
  int has_offset_base;
  int slot_index;
  uint64_t slot_start;
  double qd_sum;
  uint64_t qd_count;
  int64_t qd_max;
  int64_t qd_min;
  uint64_t last_late_burst;
  int64_t newest_qd;  // the queueing delay of the newest packet, µs
};

struct Counters {
  uint64_t packets_received;
  uint64_t bytes_received;
  uint64_t datagrams_sent;
  uint64_t bytes_sent;
  uint64_t replays;
  uint64_t lost;
  uint64_t ready_sent;
  uint64_t asked_again;
  uint64_t nack_rounds;
  uint64_t blob_pieces_sent;
};

struct Pacing {
  double pacing_rate;  // bit/s
  double gain;         // pacing_rate over the controller's rate
  int budget_limited;  // since the last report, something waited for the budget
  double backlog_gain;  // the same while a backlog waits (pacing.h)
  int backlog_limited;  // since the last report, the backlog waited for its budget
  double budget;       // bytes
  uint64_t last_pass;
  double relay_budget;
  double measured_rate;  // bit/s
  uint64_t bytes_since;
  uint64_t rate_time;
  uint32_t media_picks;  // since the last file-transfer slot, 0..32
  uint32_t blob_picks;   // never reset
  double fx_budget;
  uint64_t fx_refill;
  uint64_t route_change;
};

// The delay-based rate controller's state (its steps belong to the loss-report handling).
struct RateController {
  double rate;
  double ceiling;
  double rate_before_cut;
  uint64_t last_decay;
  uint64_t last_cut;
  uint64_t last_feedback;
  double delay_floor_ms;
  uint64_t delay_floor_time;
  double high_ms;
  double low_ms;
  uint64_t sample_time[16];
  int64_t sample_delay[16];
  uint32_t sample_pos;
  uint32_t sample_count;
  // An episode: the delay that made the controller cut, watched for a while to learn whether this
  // session caused it (rate and ceiling saved at its start come back when it did not).
  int active;   // an episode is being watched
  int suspect;  // it began while the sender sent below 0.6 of the rate: the delay may not be ours
  int fell;     // the queueing delay fell below the episode's level (less a margin) meanwhile
  int rose;     // it rose above that level (plus the margin) meanwhile
  uint64_t episode_start;
  double episode_queue_ms;
  double saved_rate, saved_ceiling, saved_rate_before_cut;
  uint64_t saved_last_cut;
  double baseline_ms;
  uint32_t rebasings;
  uint64_t overflow_time;  // a report last asked for packets again while a queue stood (0: never)
  int64_t prev_delay[2];
  uint32_t prev_count;
  double jitter;
  double margin_ms;
  double stable;
  int log;
  double last_reported;  // the last rate given to on_rate
};

// The outgoing blob message in flight (one per session).
struct BlobOut {
  int in_flight;
  uint32_t number;
  uint8_t kind;
  uint8_t* data;
  uint32_t total;
  uint16_t piece_count;
  uint16_t remaining;
  uint8_t* acked;
  uint8_t* queued;
  uint64_t* sent_at;
  uint64_t start;
};

// All per-session transport state but the connection record and the send queues.
struct SessionState {
  uint64_t next_pn;
  RxState rx;
  RttState rtt;
  Counters counters;
  RepairStats repair;
  Pacing pacing;
  RateController rc;
  double parity_share;
  uint64_t host_bytes_sent;  // running count behind the delivery ring
  BlobOut blob_out;
  ReliableState rel;
  ReportOut report_out;  // viewer
  ReportIn report_in;    // host
  DeliverySample delivery_sample;
  VideoState video;
  PingTrace trace;
};

}  // namespace kvx
