#pragma once
// The host's sound capture thread: while a session is up it listens to what this computer plays,
// encodes it (sound_encoder.h) and sends each 10 ms packet to the viewer as a sound record.
//
// One `SoundCapture` per host, from host start to host stop. Its thread idles while sound is not
// wanted; each time sound becomes wanted a capture run opens the device and a fresh encoder (sequence
// numbers and the 10 ms grid start anew). A run that fails (no encoder, no device, a format we do not
// read, the system refusing, the device going away) is logged under "sound" and retried after 2 s
// while sound is still wanted.
//
// Threads and locks: only the capture thread touches the device and the encoder. Other threads set
// `stop` and `wanted` (atomics) and wake it; sending takes the endpoint lock inside sess_send_audio.
//
//   SoundCapture* s = media_audio_create(ep);      // at host start
//   media_audio_set_active(s, 1);                  // session up (0: down)
//   media_audio_destroy(s);                        // at host stop, before the endpoint goes
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "korvex/engine.h"
#include "quil/platform/sound_capture.h"

namespace kvx::sound {

// What the thread reaches outside itself; tests hand in a fake device, a recording sender and a
// pause that advances a test clock.
struct SoundSeams {
  std::function<std::unique_ptr<quil::sound::LoopbackCapture>(long* error)> open = quil::sound::open_default_monitor;
  // The packet to the viewer: sess_send_audio with the engine clock by default.
  std::function<void(const uint8_t* packet, size_t len, uint32_t sequence)> send;
  uint64_t (*clock)() = clock_now_us;
  // Polling interval of a run and the steps of the idle and retry waits (milliseconds).
  int poll_ms = 5;
  int idle_ms = 100;
};

struct SoundCapture {
  Endpoint* endpoint = nullptr;
  std::thread thread;
  std::atomic<int> stop{0};
  std::atomic<int> wanted{0};
  SoundSeams seams;
  // Cuts the thread's waits short when stop or wanted changes.
  std::mutex wait_lock;
  std::condition_variable wake;
  // Runs begun, and whether one is under way (for tests).
  std::atomic<int> runs{0};
  std::atomic<int> in_run{0};
};

SoundCapture* media_audio_create(Endpoint* ep);
SoundCapture* media_audio_create_with(Endpoint* ep, SoundSeams seams);
// 0, or -1 on the capture thread itself (nothing freed).
int media_audio_destroy(SoundCapture* s);
void media_audio_set_active(SoundCapture* s, int on);

// The thread body and one run: 0 after an orderly end, -1 after a failure.
int media_audio_capture_thread(SoundCapture* s);
int media_audio_capture_open(SoundCapture* s);

}  // namespace kvx::sound
