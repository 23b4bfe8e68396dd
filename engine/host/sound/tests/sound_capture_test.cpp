// The capture thread over a scripted device: runs follow "wanted", a lost device starts a new run
// with sequence numbers from 0, formats we do not read are refused, and stop ends every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sound_capture.h"
#include "sound_encoder.h"

using namespace kvx::sound;

namespace {

// A device that hands out 10 ms packets of a tone, as many as `budget` allows, then fails when told.
struct Script {
  std::mutex m;
  quil::sound::MixFormat format{48000, 2, 1, 32};
  long start_error = 0;
  int opens = 0;
  int fail_after = -1;  // packets after which the device goes away; -1 never
  std::vector<uint32_t> seqs;
  std::vector<int> run_of_seq;
};

class FakeCapture final : public quil::sound::LoopbackCapture {
 public:
  explicit FakeCapture(Script& s) : s_(s) {}
  const quil::sound::MixFormat& format() const override { return s_.format; }
  long start() override { return s_.start_error; }
  int next(quil::sound::CapturePacket& out) override {
    std::lock_guard<std::mutex> l(s_.m);
    if (s_.fail_after >= 0 && given_ >= s_.fail_after) return -1;
    if (given_ >= 400) return 0;
    data_.resize(480 * 2);
    for (int i = 0; i < 480; ++i)
      data_[2 * i] = data_[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 440 * double(given_ * 480 + i) / 48000));
    out.data = reinterpret_cast<const uint8_t*>(data_.data());
    out.frames = 480;
    out.silent = 0;
    out.time48 = int64_t(given_) * 480;
    ++given_;
    return 1;
  }
  long error() const override { return 0x1234; }

 private:
  Script& s_;
  int given_ = 0;
  std::vector<float> data_;
};

SoundSeams seams_for(Script& s) {
  SoundSeams seams;
  seams.open = [&s](long* err) -> std::unique_ptr<quil::sound::LoopbackCapture> {
    std::lock_guard<std::mutex> l(s.m);
    ++s.opens;
    *err = 0;
    return std::make_unique<FakeCapture>(s);
  };
  seams.send = [&s](const uint8_t*, size_t, uint32_t seq) {
    std::lock_guard<std::mutex> l(s.m);
    s.seqs.push_back(seq);
    s.run_of_seq.push_back(s.opens);
  };
  seams.poll_ms = 1;
  seams.idle_ms = 1;
  return seams;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

TEST(SoundCapture, RunsOnlyWhileWanted) {
  Script s;
  SoundCapture* c = media_audio_create_with(nullptr, seams_for(s));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->runs.load(), 0);
  media_audio_set_active(c, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(s.m);
    return s.seqs.size() >= 400;
  }));
  media_audio_set_active(c, 0);
  ASSERT_TRUE(eventually([&] { return c->in_run.load() == 0; }));
  {
    std::lock_guard<std::mutex> l(s.m);
    for (size_t i = 0; i < 400; ++i) EXPECT_EQ(s.seqs[i], i);
  }
  // A second session: a new run with its own grid and numbers from 0.
  media_audio_set_active(c, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(s.m);
    return s.opens >= 2 && s.seqs.size() >= 401;
  }));
  {
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_EQ(s.seqs[400], 0u);
  }
  EXPECT_EQ(media_audio_destroy(c), 0);
}

TEST(SoundCapture, LostDeviceStartsAgainFromZero) {
  Script s;
  s.fail_after = 30;
  SoundCapture* c = media_audio_create_with(nullptr, seams_for(s));
  media_audio_set_active(c, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(s.m);
    return s.opens >= 2 && s.seqs.size() >= 31;
  }));
  {
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_EQ(s.seqs[29], 29u);
    EXPECT_EQ(s.seqs[30], 0u);
    EXPECT_EQ(s.run_of_seq[30], 2);
  }
  EXPECT_EQ(media_audio_destroy(c), 0);
}

TEST(SoundCapture, RefusedRunsRetryUntilStopped) {
  struct Case {
    const char* name;
    quil::sound::MixFormat format;
    long start_error;
  } cases[] = {
      {"24-bit integers", {48000, 2, 0, 24}, 0},
      {"no channels", {48000, 0, 1, 32}, 0},
      {"listening refused", {48000, 2, 1, 32}, 5},
  };
  for (const Case& k : cases) {
    Script s;
    s.format = k.format;
    s.start_error = k.start_error;
    SoundCapture* c = media_audio_create_with(nullptr, seams_for(s));
    media_audio_set_active(c, 1);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> l(s.m);
      return s.opens >= 2;
    })) << k.name;
    // The stop cuts the retry wait short.
    EXPECT_EQ(media_audio_destroy(c), 0) << k.name;
    EXPECT_TRUE(s.seqs.empty()) << k.name;
  }
}

TEST(SoundCapture, NoDeviceIsARetriedFailure) {
  Script s;
  SoundSeams seams = seams_for(s);
  seams.open = [&s](long* err) -> std::unique_ptr<quil::sound::LoopbackCapture> {
    std::lock_guard<std::mutex> l(s.m);
    ++s.opens;
    *err = 6;
    return nullptr;
  };
  SoundCapture* c = media_audio_create_with(nullptr, std::move(seams));
  media_audio_set_active(c, 1);
  ASSERT_TRUE(eventually([&] { return c->runs.load() >= 2; }));
  EXPECT_EQ(media_audio_destroy(c), 0);
  EXPECT_EQ(media_audio_destroy(nullptr), 0);
}
