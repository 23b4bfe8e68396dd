#include "sound_encoder.h"

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <new>

namespace kvx::sound {

bool sound_format_handled(int rate, int channels, int is_float, int bits) {
  if (channels < 1 || rate < 8000) return false;
  return is_float ? bits == 32 : (bits == 16 || bits == 32);
}

SoundEncoder* sound_encoder_create(int rate, int channels, int is_float, int bits, int* opus_error) {
  auto* e = new (std::nothrow) SoundEncoder();
  if (!e) {
    if (opus_error) *opus_error = OPUS_ALLOC_FAIL;
    return nullptr;
  }
  int err = 0;
  e->encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!e->encoder || err != OPUS_OK) {
    if (opus_error) *opus_error = err != OPUS_OK ? err : OPUS_ALLOC_FAIL;
    sound_encoder_free(e);
    return nullptr;
  }
  opus_encoder_ctl(e->encoder, OPUS_SET_BITRATE(kOpusBitRate));
  e->rate = rate;
  e->channels = channels;
  e->is_float = is_float;
  e->bits = bits;
  if (opus_error) *opus_error = OPUS_OK;
  return e;
}

void sound_encoder_free(SoundEncoder* e) {
  if (!e) return;
  if (e->encoder) opus_encoder_destroy(e->encoder);
  delete e;
}

namespace {

float sample_at(const SoundEncoder& e, const uint8_t* p) {
  if (e.is_float) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  if (e.bits == 16) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return float(v) * (1.0f / 32768.0f);
  }
  int32_t v;
  std::memcpy(&v, p, 4);
  return float(double(v) * (1.0 / 2147483648.0));
}

void append(SoundEncoder& e, float left, float right) {
  e.buffer[2 * e.fill] = left;
  e.buffer[2 * e.fill + 1] = right;
  ++e.fill;
}

}  // namespace

void sound_feed(SoundEncoder& e, const uint8_t* data, uint32_t frames, int silent, int64_t a,
                const SoundSink& sink) {
  if (e.first == -1) {
    e.first = e.start = a;
    e.fill = 0;
  }
  const int64_t at = e.start + e.fill;
  if (a - at > kResyncFrames || at - a > kResyncFrames) {
    // Back onto the grid that began with the run's first packet. The remainder is taken non-negative:
    // a capture clock that jumps back before the run's first packet would otherwise give a negative
    // fill and writes before the buffer.
    int64_t n = (a - e.first) % kFrameSize;
    if (n < 0) n += kFrameSize;
    e.start = a - n;
    e.fill = int(n);
    std::memset(e.buffer, 0, sizeof(float) * 2 * size_t(n));
    e.phase = 0;
  }
  const size_t step = size_t(e.channels) * size_t(e.bits / 8);
  const double ratio = double(e.rate) / 48000.0;
  for (uint32_t i = 0; i < frames && e.fill < kBufferFrames; ++i) {
    float left = 0, right = 0;
    if (!silent && data) {
      const uint8_t* f = data + size_t(i) * step;
      left = sample_at(e, f);
      right = e.channels >= 2 ? sample_at(e, f + e.bits / 8) : left;
    }
    if (e.rate == 48000) {
      append(e, left, right);
      continue;
    }
    while (e.phase < 1 && e.fill < kBufferFrames) {
      const float t = float(e.phase);
      append(e, e.last_left + (left - e.last_left) * t, e.last_right + (right - e.last_right) * t);
      e.phase += ratio;
    }
    e.last_left = left;
    e.last_right = right;
    e.phase -= 1;
  }
  while (e.fill >= kFrameSize) sound_encode_frame(e, sink);
}

void sound_encode_frame(SoundEncoder& e, const SoundSink& sink) {
  float peak = 0;
  for (int i = 0; i < kFrameSize * 2; ++i) peak = std::fmax(peak, std::fabs(e.buffer[i]));
  if (peak > kSilencePeak && e.encoder) {
    uint8_t packet[kMaxOpusPacket];
    const int n = opus_encode_float(e.encoder, e.buffer, kFrameSize, packet, kMaxOpusPacket);
    if (n > 0 && sink.send) sink.send(sink.user, packet, size_t(n), uint32_t((e.start - e.first) / kFrameSize));
  }
  std::memmove(e.buffer, e.buffer + kFrameSize * 2, sizeof(float) * 2 * size_t(e.fill - kFrameSize));
  e.fill -= kFrameSize;
  e.start += kFrameSize;
}

}  // namespace kvx::sound
