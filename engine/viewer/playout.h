#pragma once
// The sound playout buffer: packets of 10 ms by sequence number, a delay target learned from their
// arrival times, and audio produced block by block (decoded packets, concealment for short gaps,
// silence for long ones, fades where sound and silence meet, a rate within +-2 % that holds the delay
// on target). playout_put runs on the network thread, playout_fill on the sound thread; both hold the
// buffer's lock for their whole work. Times are the engine clock's microseconds, handed in.
#include <cstdint>
#include <mutex>

namespace kvx::viewer {

constexpr int kBlockFrames = 480;
constexpr int kRingFrames = 8192;
constexpr int kSlots = 256;

// Decodes one packet into at most 480 stereo frames (null data: conceal a lost one); the frame count
// or a negative error.
using SoundDecodeFn = int (*)(void* user, const uint8_t* data, int len, int16_t* out);

struct SoundPlayout {
  std::mutex lock;
  SoundDecodeFn decode = nullptr;
  void* user = nullptr;
  struct Slot {
    int used = 0;
    uint32_t seq = 0;
    int length = 0;
    uint8_t data[1000];
  } slots[kSlots];
  int started = 0;
  uint32_t base = 0;
  double early[20];
  double jitter[20];
  int64_t second = 0;
  uint64_t last_arrival = 0;
  double target = 30000;
  int playing = 0;
  int underrun = 0;
  int missing = 0;
  uint32_t next = 0;
  int16_t ring[kRingFrames][2];
  int fill = 0;
  double read_pos = 0;
  double rate = 1.0;
  double integral = 0;
  int last_silent = 0;
  int16_t last_left = 0, last_right = 0;
};

SoundPlayout* playout_create(SoundDecodeFn decode, void* user);
void playout_free(SoundPlayout* p);
void playout_put(SoundPlayout& p, uint32_t seq, uint64_t now, const uint8_t* data, int len);
void playout_fill(SoundPlayout& p, int16_t* out, int n, uint64_t now);
double playout_best_lateness(const SoundPlayout& p);

// The viewer's Opus decoder as a SoundDecodeFn.
int view_decode_sound(void* opus_decoder, const uint8_t* data, int len, int16_t* out);

}  // namespace kvx::viewer

struct ViewerEngine;
namespace kvx::viewer {
// The sound thread: pulls audio into a PulseAudio playback stream until the view stops.
void view_sound_thread(ViewerEngine* v);
}  // namespace kvx::viewer
