#pragma once
// The access units waiting for the render thread, at most 16.
//
// A P frame is only worth decoding while every frame since the last key frame reached the decoder:
// dropping one unit from the middle of a group (the oldest, say) makes every later frame of that
// group fail, and those failures would eat the decoder's recovery budget although nothing is wrong
// with the pictures. So the queue drops whole groups: when it is full it lets go of everything
// before the newest queued key frame, or, with none queued, of everything, and then refuses frames
// until the next key frame comes (the caller asks the host for one, once per wait).
#include <algorithm>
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
  bool key = false;              // a key frame: the decoder can start from it
};

constexpr size_t kFrameQueueSize = 16;

enum class QueuePush {
  kQueued,
  kRefused,       // waiting for a key frame: the frame could not decode
  kGroupDropped,  // the queue was full: frames dropped; the caller asks for a key frame
};

struct FrameQueue {
  std::deque<QueuedFrame> frames;
  uint64_t dropped = 0;
  bool wants_key = false;     // refusing every frame but a key frame
  uint64_t session = 0;       // of the last frame pushed
  uint32_t first_dropped = 0; // the first frame of the last dropped group (what the key frame replaces)

  QueuePush push(QueuedFrame f) {
    if (f.session != session) {
      // Frames of an ended session are not decoded anyway: they make no room for the new one.
      dropped += frames.size();
      frames.clear();
      session = f.session;
      wants_key = false;
    }
    if (wants_key && !f.key) {
      ++dropped;
      return QueuePush::kRefused;
    }
    wants_key = false;
    if (frames.size() >= kFrameQueueSize) {
      size_t keep_from = frames.size();  // f alone, when f is a key frame
      if (!f.key) {
        keep_from = 0;
        for (size_t i = frames.size(); i-- > 1;)
          if (frames[i].key) {
            keep_from = i;
            break;
          }
      }
      if (keep_from == 0) {
        // The whole group since the front's key frame goes, and the frames after it cannot decode.
        first_dropped = frames.front().frame;
        dropped += frames.size() + 1;
        frames.clear();
        wants_key = true;
        return QueuePush::kGroupDropped;
      }
      dropped += keep_from;
      frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(keep_from));
    }
    frames.push_back(std::move(f));
    return QueuePush::kQueued;
  }

  // The decoder failed: what is queued before the next key frame cannot decode either.
  void wait_for_key() {
    const auto k = std::find_if(frames.begin(), frames.end(), [](const QueuedFrame& q) { return q.key; });
    dropped += uint64_t(k - frames.begin());
    frames.erase(frames.begin(), k);
    wants_key = frames.empty();
  }

  std::deque<QueuedFrame> take_all() { return std::exchange(frames, {}); }
};

}  // namespace kvx::viewer
