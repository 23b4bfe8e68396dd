// A RIFF WAVE image played through PulseAudio by a player thread of the process's own.
#include "quil/platform/wave_play.h"

#include <pulse/sample.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quil::sound {
namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

constexpr uint32_t kFormatPcm = 1, kFormatFloat = 3, kFormatExtensible = 0xFFFE;
constexpr int kMaxChannels = 32;    // what the sound server takes
constexpr int kMaxRate = 384'000;

std::optional<pa_sample_format_t> sample_format(const WaveImage& w) {
  if (w.is_float) return w.bits == 32 ? std::optional(PA_SAMPLE_FLOAT32LE) : std::nullopt;
  switch (w.bits) {
    case 8: return PA_SAMPLE_U8;
    case 16: return PA_SAMPLE_S16LE;
    case 24: return PA_SAMPLE_S24LE;
    case 32: return PA_SAMPLE_S32LE;
    default: return std::nullopt;
  }
}

// One sound at a time: play() hands the thread a copy of the samples; a newer sound, or the end of
// the process, stops the one playing between two short writes.
class Player {
 public:
  ~Player() {
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool play(const pa_sample_spec& spec, const uint8_t* samples, size_t bytes) {
    std::vector<uint8_t> copy;
    try {
      copy.assign(samples, samples + bytes);
      std::lock_guard<std::mutex> l(m_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      next_ = std::move(copy);
      spec_ = spec;
      pending_ = true;
      ++generation_;
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::system_error&) {
      return false;
    }
    cv_.notify_all();
    return true;
  }

 private:
  void run() {
    for (;;) {
      std::vector<uint8_t> samples;
      pa_sample_spec spec{};
      uint64_t generation = 0;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        samples = std::move(next_);
        spec = spec_;
        generation = generation_;
        pending_ = false;
      }
      play_one(samples, spec, generation);
    }
  }

  bool superseded(uint64_t generation) {
    std::lock_guard<std::mutex> l(m_);
    return stopping_ || generation_ != generation;
  }

  void play_one(const std::vector<uint8_t>& samples, const pa_sample_spec& spec, uint64_t generation) {
    // A short buffer at the server, so that a newer sound cuts in soon after it came.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(100'000, &spec));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "Quilmar", PA_STREAM_PLAYBACK, nullptr, "wave", &spec, nullptr, &attr, &err);
    if (!s) return;  // no sound server: the sound is not played, and nothing stands in for it
    const size_t chunk = std::max<size_t>(pa_usec_to_bytes(20'000, &spec), pa_frame_size(&spec));
    for (size_t at = 0; at < samples.size(); at += chunk) {
      if (superseded(generation)) {
        pa_simple_flush(s, &err);
        pa_simple_free(s);
        return;
      }
      if (pa_simple_write(s, samples.data() + at, std::min(chunk, samples.size() - at), &err) < 0) {
        pa_simple_free(s);
        return;
      }
    }
    // What the server holds plays out unless a newer sound comes first.
    const pa_usec_t latency = pa_simple_get_latency(s, &err);
    bool cut = false;
    if (latency != pa_usec_t(-1)) {
      std::unique_lock<std::mutex> l(m_);
      cut = cv_.wait_for(l, std::chrono::microseconds(latency),
                         [&] { return stopping_ || generation_ != generation; });
    }
    if (cut)
      pa_simple_flush(s, &err);
    else
      pa_simple_drain(s, &err);
    pa_simple_free(s);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<uint8_t> next_;
  pa_sample_spec spec_{};
  bool pending_ = false, stopping_ = false;
  uint64_t generation_ = 0;
};

Player& player() {
  static Player p;
  return p;
}

}  // namespace

std::optional<WaveImage> read_wave(const uint8_t* image, size_t length) {
  if (!image || length < 12 || std::memcmp(image, "RIFF", 4) != 0 || std::memcmp(image + 8, "WAVE", 4) != 0)
    return std::nullopt;
  // A RIFF size past the image is taken up to the image's end.
  const uint64_t end = std::min<uint64_t>(length, 8 + uint64_t(le32(image + 4)));
  WaveImage w;
  uint32_t tag = 0, block_align = 0;
  bool have_format = false;
  for (uint64_t at = 12; at + 8 <= end;) {
    const uint8_t* chunk = image + at;
    const uint64_t size = le32(chunk + 4), body = at + 8, room = end - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > room) return std::nullopt;
      const uint8_t* f = image + body;
      tag = le16(f);
      w.channels = int(le16(f + 2));
      w.rate = int(le32(f + 4));
      block_align = le16(f + 12);
      w.bits = int(le16(f + 14));
      // WAVE_FORMAT_EXTENSIBLE: the codec is the first two bytes of its sub-format.
      if (tag == kFormatExtensible) tag = size >= 40 ? le16(f + 24) : 0;
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      w.samples = image + body;
      w.bytes = size_t(std::min(size, room));
    }
    if (size > room) break;
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  if (!have_format || !w.samples) return std::nullopt;
  if (tag != kFormatPcm && tag != kFormatFloat) return std::nullopt;
  w.is_float = tag == kFormatFloat;
  if (w.channels < 1 || w.channels > kMaxChannels || w.rate < 1 || w.rate > kMaxRate || !sample_format(w))
    return std::nullopt;
  const size_t frame = size_t(w.channels) * size_t(w.bits / 8);
  if (block_align != frame) return std::nullopt;
  w.bytes -= w.bytes % frame;
  if (w.bytes == 0) return std::nullopt;
  return w;
}

bool play_wave(const uint8_t* image, size_t length) {
  const std::optional<WaveImage> w = read_wave(image, length);
  if (!w) return false;
  pa_sample_spec spec{};
  spec.format = *sample_format(*w);
  spec.rate = uint32_t(w->rate);
  spec.channels = uint8_t(w->channels);
  if (!pa_sample_spec_valid(&spec)) return false;
  return player().play(spec, w->samples, w->bytes);
}

}  // namespace quil::sound
