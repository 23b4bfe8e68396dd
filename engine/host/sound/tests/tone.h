#pragma once
// Tones into a PulseAudio sink and their level and pitch read back from a monitor: for the sound
// tests, the benchmark and the demo.
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::soundtest {

// Plays `ms` of a sine of `hz` at amplitude `amp` into `sink` (48 kHz stereo float), after `lead_ms`
// of silence; blocks until the server has taken it all and drained it.
inline bool play_tone(const char* sink, double hz, double amp, int ms, int lead_ms) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  // A short playback buffer, so that the tone starts soon after it is written.
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = 48 * 20 * 8;
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "quilmar test", PA_STREAM_PLAYBACK, sink, "tone", &spec, nullptr, &attr, &err);
  if (!s) return false;
  const int lead = 48 * lead_ms, frames = 48 * ms;
  std::vector<float> pcm(size_t(lead + frames) * 2, 0.0f);
  for (int i = 0; i < frames; ++i)
    pcm[size_t(lead + i) * 2] = pcm[size_t(lead + i) * 2 + 1] = float(amp * std::sin(2 * M_PI * hz * i / 48000.0));
  bool ok = pa_simple_write(s, pcm.data(), pcm.size() * sizeof(float), &err) >= 0 && pa_simple_drain(s, &err) >= 0;
  pa_simple_free(s);
  return ok;
}

// Records a source (mono float, 48 kHz) on a thread of its own until stop().
class Recorder {
 public:
  explicit Recorder(const char* source, int fragment_ms = 10) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = uint32_t(48 * fragment_ms * 4);
    int err = 0;
    s_ = pa_simple_new(nullptr, "quilmar test", PA_STREAM_RECORD, source, "listen", &spec, nullptr, &attr, &err);
    if (!s_) return;
    thread_ = std::thread([this, fragment_ms] {
      std::vector<float> block(size_t(48 * fragment_ms));
      int e = 0;
      while (!stop_.load()) {
        if (pa_simple_read(s_, block.data(), block.size() * sizeof(float), &e) < 0) break;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> l(m_);
        samples_.insert(samples_.end(), block.begin(), block.end());
        times_.push_back(now);
      }
    });
  }
  ~Recorder() { stop(); }
  bool ok() const { return s_ != nullptr; }
  std::vector<float> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (s_) pa_simple_free(s_);
    s_ = nullptr;
    std::lock_guard<std::mutex> l(m_);
    return samples_;
  }
  // The time the block holding sample `index` was read (index < the samples recorded so far).
  std::chrono::steady_clock::time_point time_of(size_t index, int fragment_ms = 10) {
    std::lock_guard<std::mutex> l(m_);
    const size_t block = index / size_t(48 * fragment_ms);
    return block < times_.size() ? times_[block] : std::chrono::steady_clock::time_point{};
  }
  std::vector<float> samples() {
    std::lock_guard<std::mutex> l(m_);
    return samples_;
  }
  size_t size() {
    std::lock_guard<std::mutex> l(m_);
    return samples_.size();
  }

 private:
  pa_simple* s_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<float> samples_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

struct Level {
  double peak = 0;
  double pitch = 0;  // Hz: the strongest frequency of the loud part (to 0.1 Hz); 0 when there is none
};

// Goertzel's power of `s` at `hz`.
inline double power_at(const std::vector<float>& s, size_t a, size_t b, double hz, int rate) {
  const double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = a; i < b; ++i) {
    const double s0 = double(s[i]) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Peak and pitch. The pitch is the strongest of the frequencies 50..4000 Hz over the loud part (at most
// one second of it: its first, or with `last_second` its last, where a playout that began late has
// brought its delay back on target and plays at its own rate again), so that a glitch or a gap in the sound does not move it as it would move a count of
// zero crossings: found in 5 Hz steps, then to 0.1 Hz within 5 Hz of that, so that a shift of 1 % (4.4 Hz
// at 440 Hz) shows.
inline Level measure(const std::vector<float>& s, int rate, bool last_second = false) {
  Level out;
  for (float v : s) out.peak = std::fmax(out.peak, std::fabs(double(v)));
  if (out.peak <= 0) return out;
  const double gate = out.peak / 4;
  size_t a = 0, b = s.size();
  while (a < s.size() && std::fabs(double(s[a])) < gate) ++a;
  while (b > a && std::fabs(double(s[b - 1])) < gate) --b;
  if (b - a > size_t(rate)) {
    if (last_second) a = b - size_t(rate);
    else b = a + size_t(rate);
  }
  if (b - a < 64) return out;
  double best = 0;
  for (int f = 50; f <= 4000; f += 5) {
    const double power = power_at(s, a, b, f, rate);
    if (power > best) {
      best = power;
      out.pitch = f;
    }
  }
  const double coarse = out.pitch;
  for (int tenth = -50; tenth <= 50; ++tenth) {
    const double f = coarse + tenth / 10.0;
    const double power = power_at(s, a, b, f, rate);
    if (power > best) {
      best = power;
      out.pitch = f;
    }
  }
  return out;
}

// Opens the way for a tone that is to be measured at a view's output: a short tone into the host's sink
// opens the view's output, heard through `heard`; then a second of silence, in which the playout stops
// and starts afresh with the next sound. A null sink takes its first stream's sound up to two seconds
// ahead, and the playout catches up with that by dropping every other packet (the tone would come out
// some 10 % high): that happens here, to the short tone. False when the short tone was not heard within
// five seconds.
inline bool open_view_output(Recorder& heard, const char* host_sink) {
  const size_t before = heard.size();
  play_tone(host_sink, 440, 0.1, 300, 0);
  bool came = false;
  for (int i = 0; i < 500 && !came; ++i) {
    const std::vector<float> s = heard.samples();
    for (size_t k = before; k < s.size() && !came; ++k) came = std::fabs(s[k]) > 0.05f;
    if (!came) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return came;
}

// The first sample from `from` on whose magnitude exceeds `threshold`, or -1.
inline long onset(const std::vector<float>& s, float threshold, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (std::fabs(s[i]) > threshold) return long(i);
  return -1;
}

}  // namespace quil::soundtest
