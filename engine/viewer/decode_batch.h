#pragma once
// What one render loop does with the access units it took: decodes them in order, runs the recovery
// budget for each result and keeps the newest picture.
//
// After a failure the decoder is fed again only from the next key frame on: the P frames between
// lean on the picture that did not decode, and feeding them would only add failures to the budget
// for one loss (a wait counts once). The budget thus counts pictures that really do not decode.
// Each new session starts the same way, since its decoder has no picture yet.
#include <cstdint>
#include <deque>
#include <functional>

#include "decoder.h"
#include "frame_queue.h"

namespace kvx::viewer {

struct DecodeGate {
  uint64_t session = 0;  // the session whose frames the decoder was last fed
  bool need_key = true;  // the decoder can start again only from a key frame
  bool asked = false;    // a key frame was asked for in this wait
};

struct DecodeHooks {
  // The recovery budget step for one decode result (kBudgetPicture, kBudgetNoPicture or -1) of `f`;
  // answers as the step does (and asks the host for a key frame on kBudgetAskKeyFrame).
  std::function<int(int code, const QueuedFrame& f)> budget;
  // Asks for a key frame outside the budget: a frame waits for one that nobody asked for yet.
  std::function<void(const QueuedFrame& f)> ask_key_frame;
  // The queue lets go of what cannot decode before the next key frame.
  std::function<void()> wait_for_key;
};

struct DecodeOutcome {
  bool spent = false;        // the budget was spent: nothing more is decoded or shown
  bool have_picture = false; // `picture` (valid until the decoder's next call) came from `frame`
  DecodedPicture picture;
  const QueuedFrame* frame = nullptr;  // in `taken`
  int decoded = 0, skipped = 0, failed = 0;
};

// Decodes the frames of session `m` in `taken` (others are skipped).
DecodeOutcome decode_batch(H264Decoder* dec, DecodeGate& g, const std::deque<QueuedFrame>& taken, uint64_t m,
                           const DecodeHooks& h);

}  // namespace kvx::viewer
