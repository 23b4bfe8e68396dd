#pragma once
// The access units waiting for the render thread: at most 16, the oldest dropped when a 17th comes
// (the decoder then needs the key frame the recovery budget asks for).
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace kvx::viewer {

struct QueuedFrame {
  std::vector<uint8_t> data;
  uint32_t frame = 0;
  uint64_t session = 0;
  int64_t capture_local_us = 0;  // the frame's capture in this computer's clock (0: unknown)
};

constexpr size_t kFrameQueueSize = 16;

struct FrameQueue {
  std::deque<QueuedFrame> frames;
  uint64_t dropped = 0;
  void push(QueuedFrame f) {
    if (frames.size() >= kFrameQueueSize) {
      frames.pop_front();
      ++dropped;
    }
    frames.push_back(std::move(f));
  }
  std::deque<QueuedFrame> take_all() { return std::exchange(frames, {}); }
};

}  // namespace kvx::viewer
