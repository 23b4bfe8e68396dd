#pragma once
// The host's sound encoding: capture packets in the mix format go in, 10 ms Opus packets at 48 kHz
// stereo come out with their sequence numbers on the run's 10 ms grid.
//
// A `SoundEncoder` belongs to one capture run (one thread). `sound_feed` turns each packet into
// 48 kHz stereo float frames (the first two channels; mono doubled; linear resampling), keeps the
// buffer on the grid that began with the run's first packet, and encodes every complete 480-frame
// block. A block whose peak is at most 0.0005 is silence and is not sent: its sequence number is
// skipped. Nothing here touches a device or the endpoint: the packets go to the `SoundSink` handed in.
//
//   SoundEncoder* e = sound_encoder_create(44100, 2, 1, 32, &err);   // null: no Opus encoder (err)
//   sound_feed(*e, data, frames, silent, capture_time48, sink);        // per capture packet
//   sound_encoder_free(e);
#include <cstddef>
#include <cstdint>

struct OpusEncoder;

namespace kvx::sound {

constexpr int kFrameSize = 480;        // 10 ms at 48 kHz
constexpr int kBufferFrames = 24000;   // 0.5 s
constexpr int kResyncFrames = 960;     // 20 ms either way
constexpr float kSilencePeak = 0.0005f;
constexpr int kOpusBitRate = 96000;
constexpr int kMaxOpusPacket = 1500;

// Where an encoded packet goes (the host sends it with sess_send_audio).
struct SoundSink {
  void* user = nullptr;
  void (*send)(void* user, const uint8_t* packet, size_t len, uint32_t sequence) = nullptr;
};

struct SoundEncoder {
  int rate = 0;
  int channels = 0;
  int is_float = 0;
  int bits = 0;
  float buffer[kBufferFrames * 2] = {};
  int fill = 0;
  int64_t start = 0;
  int64_t first = -1;
  double phase = 0;
  float last_left = 0, last_right = 0;
  OpusEncoder* encoder = nullptr;
};

// Whether the encoder reads this mix format: at least one channel, at least 8000 Hz, and 32-bit float
// or 16- or 32-bit integer samples.
bool sound_format_handled(int rate, int channels, int is_float, int bits);

// A run's encoder for the given mix format; null with the library's error when Opus refuses.
SoundEncoder* sound_encoder_create(int rate, int channels, int is_float, int bits, int* opus_error);
void sound_encoder_free(SoundEncoder* e);

// Buffers one capture packet (`frames` frames of the mix format; `data` may be null when `silent`) and
// encodes every complete 10 ms frame. `capture48` is the packet's capture time in 48 kHz frames.
void sound_feed(SoundEncoder& e, const uint8_t* data, uint32_t frames, int silent, int64_t capture48,
                const SoundSink& sink);

// Encodes and sends the first 480 frames unless they are silence, then shifts the buffer.
void sound_encode_frame(SoundEncoder& e, const SoundSink& sink);

}  // namespace kvx::sound
