#pragma once
// Frame copies for agents: a copy of the picture the view presented last, made by the render thread
// at an app thread's request, and what the public functions build on it (captures, thumbnails).
//
// The handshake: a requester (one at a time, the frame-copy lock) registers a request under the
// endpoint lock and wakes the render thread; the render thread, once per loop after presenting,
// takes the request, copies its current picture when it was presented in the requester's session,
// and delivers it (or an empty answer) under the endpoint lock; the requester waits at most 1 s for
// the event. A session change cancels the request, and the render thread's end sets the event, so
// no requester waits longer than its second.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "korvex/viewer.h"
#include "quil/base/event.h"

namespace kvx::viewer {

struct CpuPicture;

inline constexpr int kFrameCopyWaitMs = 1000;

struct FrameCopyState {
  // Under the endpoint lock.
  uint64_t counter = 0;
  uint64_t request = 0;  // 0: none
  uint64_t session = 0;
  int32_t pending = 0;
  int32_t delivered = 0;
  std::atomic<FrameCopy*> copy{nullptr};
  // Requesters.
  std::mutex lock;
  quil::Event event{quil::Event::Reset::manual};

  ~FrameCopyState();
};

// Render thread, once per loop after presenting, while `pass` is claimed.
struct PresentedPicture {
  const CpuPicture* picture = nullptr;
  uint64_t session = 0;
  bool presented = false;
  bool usable = false;
};
void frame_copy_serve(ViewerEngine* v, uint64_t pass, const PresentedPicture& p);
// Render thread, at its end: wakes a waiting requester.
void frame_copy_render_end(ViewerEngine* v);
// Under the endpoint lock, at a session change: cancels the request.
void frame_copy_cancel(ViewerEngine* v);

}  // namespace kvx::viewer
