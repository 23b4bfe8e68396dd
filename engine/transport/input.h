#pragma once
// Input and gamepad records: the viewer's queue of input events with their batches, which repeat
// until the host acknowledges them, and the host's exactly-once, in-order reading with its gamepad
// merge.
#include <cstdint>

#include "korvex/engine.h"
#include "reader.h"

struct Endpoint;

namespace kvx {

// Viewer, under the lock, session up: queue one event / gamepad state and send the batch when due.
void input_queue_event(Endpoint* ep, const InputEvent& ev, uint64_t now);
void pad_queue_state(Endpoint* ep, const PadState& st, uint64_t now);
// Viewer: builds and queues a batch when one is due (always when forced and something waits).
void input_batch_send(Endpoint* ep, uint64_t now, int force);
void input_tick(Endpoint* ep, uint64_t now);
void viewer_on_input_ack(Endpoint* ep, Reader& body);
// Viewer: a control "pad" from the host tells whether it takes gamepads.
void input_note_pad_control(Endpoint* ep, const char* value);

// Host: one batch (record kind 3) of packet `pn`.
void host_on_input_batch(Endpoint* ep, Reader& body, uint64_t pn, uint64_t now);
// The acknowledgement a batch left pending; false when none.
bool input_ack_take(Endpoint* ep, uint32_t* ack);
// Host, every timer round: expires held presses and reports a changed merged state.
void pad_tick(Endpoint* ep, uint64_t now);
// Host: a neutral state to on_pad when the session closes with a pad held.
void pad_release_neutral(Endpoint* ep);

// The gamepad merge steps (host).
void pad_on_buttons(Endpoint* ep, uint16_t buttons, uint8_t left, uint8_t right, uint16_t report, uint64_t now);
void pad_on_block(Endpoint* ep, uint16_t report, const PadState& st, uint64_t now);
// True when the merged state changed since it was last handed out.
bool pad_merge(Endpoint* ep, uint64_t now);

}  // namespace kvx
