#pragma once
// Per-session state of the delivery that survives loss: the message being received and what became
// of the messages sent, the tail request, the viewer's input queue and gamepad, and the host's reading
// of input with its gamepad merge. It lives in SessionState, so the session reset clears it (the
// assembly buffer is freed first, by blob_in_clear).
#include <cstdint>

#include "korvex/engine.h"

namespace kvx {

constexpr uint32_t kBlobMaxBytes = 1'048'576;
constexpr uint32_t kBlobPieceBytes = 1000;
constexpr int kBlobRing = 8;
constexpr int kInputQueueMax = 64;

// A ring of the last few message numbers; `count` entries are valid.
struct NumberRing {
  uint32_t numbers[kBlobRing];
  uint32_t pos;
  uint32_t count;
};

// The message being assembled, and the marks that keep old pieces out.
struct BlobIn {
  int assembling;
  uint32_t number;
  uint8_t kind;
  uint16_t piece_count;
  uint32_t total;
  uint8_t* data;      // total + 1 bytes
  uint8_t* received;  // one mark per piece
  uint32_t received_count;
  int any_delivered;
  uint32_t last_delivered;
  int watermark_set;  // offer pieces whose number is not newer than the watermark are ignored
  uint32_t offer_watermark;
};

struct InputEntry {
  uint8_t kind;
  uint8_t body[12];
  uint8_t length;
  uint8_t sent;
  uint32_t seq;
};

// The viewer's input on its way to the host.
struct ViewerInput {
  InputEntry queue[kInputQueueMax];
  uint32_t count;
  uint32_t next_seq;
  int position_known;
  int position_pending;
  int16_t x, y;
  uint64_t pointer_time;
  uint64_t pointer_batch_time;
  uint64_t last_event_batch;
  int pad_taken;  // the host said it takes gamepads
  PadState pad;
  uint16_t report;
  int dirty;
  uint64_t last_pad_block;
  uint64_t neutral_time;
  PadState last_queued;
  uint64_t pointer_reports;
  uint64_t pad_blocks;
};

// The host's merge of gamepad reports: presses shorter than a packet interval are held for a while.
struct PadMerge {
  PadState state;  // buttons from button events, triggers and sticks from pad blocks
  int valid;
  uint16_t report;
  uint64_t alive;  // time of the last pad block
  uint16_t latched_buttons;
  uint64_t button_latch_time[16];
  int left_latched, right_latched;
  uint64_t left_latch_time, right_latch_time;
  uint8_t left_latched_value, right_latched_value;
  PadState merged;  // the last state handed to on_pad
};

struct HostInput {
  uint32_t expected;
  uint64_t pointer_pn;  // the newest packet whose pointer block was applied
  int ack_due;
  PadMerge pad;
};

struct ReliableState {
  BlobIn in;
  NumberRing delivered;
  NumberRing replaced;
  uint64_t last_tail_request;
  ViewerInput viewer;
  HostInput host;
};

}  // namespace kvx
