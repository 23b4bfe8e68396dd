#include "playout.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace kvx::viewer {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUsPerFrame = 20.833333333333332;

int32_t diff(uint32_t a, uint32_t b) { return int32_t(a - b); }

void reset(SoundPlayout& p, uint32_t seq, uint64_t now) {
  for (auto& s : p.slots) s.used = 0;
  p.started = 1;
  p.base = seq;
  p.rate = 1.0;
  p.playing = 0;
  p.underrun = 0;
  p.fill = 0;
  p.read_pos = 0;
  p.last_silent = 0;
  p.last_left = p.last_right = 0;
  for (int i = 0; i < 20; ++i) {
    p.early[i] = kInf;
    p.jitter[i] = 0;
  }
  p.second = int64_t(now / 1'000'000);
}

void update_target(SoundPlayout& p) {
  double worst = 0;
  for (int64_t s = p.second - 9; s <= p.second; ++s) worst = std::max(worst, p.jitter[((s % 20) + 20) % 20]);
  p.target = std::clamp(worst + 20000, 30000.0, 250000.0);
}

bool holds(const SoundPlayout& p, uint32_t seq) {
  const auto& s = p.slots[seq % kSlots];
  return s.used && s.seq == seq;
}

int decode_block(SoundPlayout& p, const uint8_t* data, int len, int16_t* block) {
  const int n = p.decode ? p.decode(p.user, data, len, block) : -1;
  if (n != kBlockFrames) {
    std::memset(block, 0, sizeof(int16_t) * 2 * kBlockFrames);
    return 0;
  }
  return n;
}

void note_last(SoundPlayout& p) {
  p.last_left = p.ring[p.fill + kBlockFrames - 1][0];
  p.last_right = p.ring[p.fill + kBlockFrames - 1][1];
  p.fill += kBlockFrames;
}

// A decoded block: copied as it is, faded in after silence.
void append_sound(SoundPlayout& p, const int16_t* block) {
  if (p.fill + kBlockFrames > kRingFrames) return;
  std::memcpy(p.ring[p.fill], block, sizeof(int16_t) * 2 * kBlockFrames);
  if (p.last_silent)
    for (int j = 0; j < 240; ++j)
      for (int c = 0; c < 2; ++c) p.ring[p.fill + j][c] = int16_t(p.ring[p.fill + j][c] * (j + 1) / 240);
  p.last_silent = 0;
  note_last(p);
}

void ramp_down(SoundPlayout& p) {
  for (int j = 0; j < 240; ++j) {
    const double k = 1.0 - (j + 1) / 240.0;
    p.ring[p.fill + j][0] = int16_t(p.last_left * k);
    p.ring[p.fill + j][1] = int16_t(p.last_right * k);
  }
}

void append_block(SoundPlayout& p, const int16_t* block, int silent) {
  if (p.fill + kBlockFrames > kRingFrames) return;
  std::memcpy(p.ring[p.fill], block, sizeof(int16_t) * 2 * kBlockFrames);
  if (silent != p.last_silent) {
    if (silent) ramp_down(p);
    else
      for (int j = 0; j < 240; ++j)
        for (int c = 0; c < 2; ++c) p.ring[p.fill + j][c] = int16_t(p.ring[p.fill + j][c] * (j + 1) / 240);
  }
  p.last_silent = silent;
  note_last(p);
}

void next_block(SoundPlayout& p, uint64_t now) {
  int16_t block[kBlockFrames * 2];
  const double ring_end = double(now) + (p.fill - p.read_pos) / p.rate * kUsPerFrame;
  const double best = playout_best_lateness(p);
  if (holds(p, p.next)) {
    p.underrun = 0;
    double e = ring_end - (double(diff(p.next, p.base)) * 10000 + best) - p.target;
    // Far beyond the target: drop one packet this block, not the whole surplus at once (an audible
    // jump); the next blocks drop one each until it is gone.
    if (e > 120000 && holds(p, p.next + 1)) {
      p.slots[p.next % kSlots].used = 0;
      ++p.next;
      e = ring_end - (double(diff(p.next, p.base)) * 10000 + best) - p.target;
    }
    auto& s = p.slots[p.next % kSlots];
    decode_block(p, s.data, s.length, block);
    s.used = 0;
    p.missing = 0;
    if (std::fabs(e) < 20000) p.integral = std::clamp(p.integral + e * 0.01, -400000.0, 400000.0);
    ++p.next;
    p.rate = std::clamp(1 + e * 0.0000005 + p.integral * 0.00000005, 0.98, 1.02);
    append_sound(p, block);
    return;
  }
  int k = 1;
  while (k < kSlots && !holds(p, p.next + uint32_t(k))) ++k;
  if (k == kSlots) {
    if (p.underrun == 0) p.underrun = 1;
    int silent = 1;
    if (p.missing == 0) {
      decode_block(p, nullptr, 0, block);
      silent = 0;
    } else {
      std::memset(block, 0, sizeof block);
    }
    ++p.missing;
    if (now - p.last_arrival > 600000) {
      p.playing = 0;
      p.underrun = 0;
    }
    append_block(p, block, silent);
  } else if (k <= 3) {
    p.underrun = 0;
    decode_block(p, nullptr, 0, block);
    ++p.next;
    append_sound(p, block);
  } else {
    p.underrun = 0;
    std::memset(block, 0, sizeof block);
    if (double(diff(p.next + uint32_t(k), p.base)) * 10000 + best + p.target - 5000 <= ring_end) p.next += uint32_t(k);
    if (p.fill + kBlockFrames <= kRingFrames) {
      std::memcpy(p.ring[p.fill], block, sizeof block);
      if (!p.last_silent) ramp_down(p);
      p.last_silent = 1;
      note_last(p);
    }
  }
}

}  // namespace

SoundPlayout* playout_create(SoundDecodeFn decode, void* user) {
  auto* p = new (std::nothrow) SoundPlayout();
  if (!p) return nullptr;
  p->decode = decode;
  p->user = user;
  for (int i = 0; i < 20; ++i) {
    p->early[i] = kInf;
    p->jitter[i] = 0;
  }
  return p;
}

void playout_free(SoundPlayout* p) { delete p; }

double playout_best_lateness(const SoundPlayout& p) {
  double best = kInf;
  for (double e : p.early) best = std::min(best, e);
  return best;
}

void playout_put(SoundPlayout& p, uint32_t seq, uint64_t now, const uint8_t* data, int len) {
  if (!data || len < 1 || len > 1000) return;
  std::lock_guard<std::mutex> l(p.lock);
  if (p.started && diff(seq, p.base) >= 0) {
    if (p.playing) {
      if (diff(seq, p.next) > 256) reset(p, seq, now);
      else if (diff(seq, p.next) < 0) return;
    }
  } else {
    reset(p, seq, now);
  }
  while (p.second < int64_t(now / 1'000'000)) {
    ++p.second;
    p.early[p.second % 20] = kInf;
    p.jitter[p.second % 20] = 0;
  }
  auto& s = p.slots[seq % kSlots];
  s.used = 1;
  s.seq = seq;
  s.length = len;
  std::memcpy(s.data, data, size_t(len));
  const double offset = double(now) - double(diff(seq, p.base)) * 10000;
  double& early = p.early[p.second % 20];
  early = std::min(early, offset);
  double& jit = p.jitter[p.second % 20];
  jit = std::max(jit, offset - playout_best_lateness(p));
  update_target(p);
  p.last_arrival = now;
}

void playout_fill(SoundPlayout& p, int16_t* out, int n, uint64_t now) {
  std::lock_guard<std::mutex> l(p.lock);
  if (!p.playing && p.started) {
    bool any = false;
    uint32_t lowest = 0;
    for (const auto& s : p.slots)
      if (s.used && (!any || diff(s.seq, lowest) < 0)) {
        lowest = s.seq;
        any = true;
      }
    if (any && playout_best_lateness(p) + double(diff(lowest, p.base)) * 10000 + p.target <= double(now)) {
      p.playing = 1;
      p.rate = 1.0;
      p.next = lowest;
      p.fill = 0;
      p.read_pos = 0;
      p.integral = 0;
    }
  }
  if (!p.playing) {
    std::memset(out, 0, sizeof(int16_t) * 2 * size_t(n));
    return;
  }
  for (int i = 0; i < n; ++i) {
    while (p.playing && int(p.read_pos) + 1 >= p.fill) {
      const int before = p.fill;
      next_block(p, now);
      if (p.fill == before && p.playing) break;  // the ring is full: nothing more fits
    }
    const int c = int(p.read_pos);
    if (c + 1 < p.fill) {
      const double f = p.read_pos - c;
      for (int ch = 0; ch < 2; ++ch)
        out[2 * i + ch] = int16_t(std::lround(p.ring[c][ch] * (1 - f) + p.ring[c + 1][ch] * f));
      p.read_pos += p.rate;
    } else {
      out[2 * i] = out[2 * i + 1] = 0;
    }
  }
  const int m = std::min(p.fill, int(p.read_pos));
  if (m > 0) {
    std::memmove(p.ring[0], p.ring[m], sizeof(int16_t) * 2 * size_t(p.fill - m));
    p.fill -= m;
    p.read_pos -= m;
  }
}

int view_decode_sound(void* opus_decoder, const uint8_t* data, int len, int16_t* out) {
  return opus_decode(static_cast<OpusDecoder*>(opus_decoder), data, data ? len : 0, out, kBlockFrames, 0);
}

}  // namespace kvx::viewer
