// A WAVE image played from memory reaches the default output: recorded from the sink's monitor on a
// PulseAudio daemon of the test's own. Images that are not playable start nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvex/host.h"
#include "pulse_daemon.h"
#include "quil/platform/wave_play.h"
#include "tone.h"

using quil::testing::PulseDaemon;

namespace {

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
void chunk(std::vector<uint8_t>& v, const char* id, const std::vector<uint8_t>& body) {
  v.insert(v.end(), id, id + 4);
  put32(v, uint32_t(body.size()));
  v.insert(v.end(), body.begin(), body.end());
  if (body.size() & 1) v.push_back(0);
}
std::vector<uint8_t> fmt(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  std::vector<uint8_t> f;
  put16(f, tag);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * channels * bits / 8);
  put16(f, channels * bits / 8);
  put16(f, bits);
  return f;
}
std::vector<uint8_t> riff(const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
  put32(v, uint32_t(chunks.size() + 4));
  v.insert(v.end(), {'W', 'A', 'V', 'E'});
  v.insert(v.end(), chunks.begin(), chunks.end());
  return v;
}
// A chime-like image: mono, 44,100 Hz, 16-bit PCM, a sine of `hz` for `ms`; a "LIST" chunk first, as
// editors write them.
std::vector<uint8_t> tone_image(double hz, int ms) {
  std::vector<uint8_t> pcm;
  const int frames = 44100 * ms / 1000;
  for (int i = 0; i < frames; ++i) put16(pcm, uint16_t(int16_t(std::lround(16000 * std::sin(2 * M_PI * hz * i / 44100.0)))));
  std::vector<uint8_t> body;
  chunk(body, "LIST", {'I', 'N', 'F', 'O', 'x'});  // odd: padded
  chunk(body, "fmt ", fmt(1, 1, 44100, 16));
  chunk(body, "data", pcm);
  return riff(body);
}

TEST(WaveImage, FormatsAndDamagedHeaders) {
  const std::vector<uint8_t> four_frames(16, 0x11);
  auto with = [&](const std::vector<uint8_t>& f, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    chunk(body, "fmt ", f);
    chunk(body, "data", data);
    return riff(body);
  };
  // Played: PCM of 8 to 32 bits, floating point, the extensible header's PCM.
  std::vector<uint8_t> ext = fmt(0xFFFE, 2, 48000, 16);
  put16(ext, 22);
  put16(ext, 16);
  put32(ext, 3);
  put16(ext, 1);  // KSDATAFORMAT_SUBTYPE_PCM's first bytes, then the rest of its GUID
  ext.insert(ext.end(), {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
  struct Good {
    std::vector<uint8_t> image;
    int rate, channels, bits;
    bool is_float;
    size_t bytes;
  };
  for (const auto& g : std::vector<Good>{{with(fmt(1, 1, 44100, 8), four_frames), 44100, 1, 8, false, 16},
                                         {with(fmt(1, 2, 22050, 24), four_frames), 22050, 2, 24, false, 12},
                                         {with(fmt(3, 1, 48000, 32), four_frames), 48000, 1, 32, true, 16},
                                         {with(ext, four_frames), 48000, 2, 16, false, 16}}) {
    const auto w = quil::sound::read_wave(g.image.data(), g.image.size());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rate, g.rate);
    EXPECT_EQ(w->channels, g.channels);
    EXPECT_EQ(w->bits, g.bits);
    EXPECT_EQ(w->is_float, g.is_float);
    EXPECT_EQ(w->bytes, g.bytes) << "whole frames only";
  }
  // A data chunk that says more than the image holds is played up to the image's end.
  std::vector<uint8_t> cut = with(fmt(1, 1, 44100, 16), four_frames);
  cut[cut.size() - 20] = 0xFF;  // the data chunk's size: 255 bytes
  cut[4] = 0xFF, cut[5] = 0xFF;    // and the RIFF size past the end
  auto w = quil::sound::read_wave(cut.data(), cut.size());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bytes, 16u);

  // Not played: not RIFF WAVE, cut headers, codecs other than PCM, impossible formats, no samples.
  std::vector<uint8_t> huge_fmt = riff({});
  huge_fmt.insert(huge_fmt.end(), {'f', 'm', 't', ' ', 0xFF, 0xFF, 0xFF, 0xFF, 1, 0});
  std::vector<uint8_t> no_fmt;
  chunk(no_fmt, "data", four_frames);
  std::vector<uint8_t> no_data;
  chunk(no_data, "fmt ", fmt(1, 1, 44100, 16));
  std::vector<uint8_t> wrong_align = fmt(1, 2, 44100, 16);
  wrong_align[12] = 3;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"empty", {}},
      {"RIFF alone", {'R', 'I', 'F', 'F'}},
      {"not WAVE", [] { auto v = riff({}); v[8] = 'A'; return v; }()},
      {"a fmt chunk past the end", huge_fmt},
      {"no fmt chunk", riff(no_fmt)},
      {"no data chunk", riff(no_data)},
      {"ADPCM", with(fmt(2, 1, 44100, 4), four_frames)},
      {"12 bits", with(fmt(1, 1, 44100, 12), four_frames)},
      {"64-bit float", with(fmt(3, 1, 44100, 64), four_frames)},
      {"no channels", with(fmt(1, 0, 44100, 16), four_frames)},
      {"rate 0", with(fmt(1, 1, 0, 16), four_frames)},
      {"a frame size that does not fit", with(wrong_align, four_frames)},
      {"less than a frame of samples", with(fmt(1, 2, 44100, 16), {1, 2, 3})},
      {"a short extensible header", with(fmt(0xFFFE, 1, 44100, 16), four_frames)},
  };
  for (const auto& [what, image] : bad) {
    EXPECT_FALSE(quil::sound::read_wave(image.data(), image.size())) << what;
    EXPECT_EQ(media_play_wave(image.data(), image.size()), 0) << what;
  }
  EXPECT_EQ(media_play_wave(nullptr, 100), 0);
}

// The chime's kind of image, played while the test sink's monitor is recorded: its pitch arrives. The
// caller's image is gone at once (the samples were copied); a second sound stops the first.
TEST(WaveImage, PlaysOnTheDefaultOutputAndANewSoundReplacesTheOld) {
  PulseDaemon pulse;
  QUIL_NEED_PULSE(pulse);
  quil::soundtest::Recorder rec("test_sink.monitor");
  ASSERT_TRUE(rec.ok());
  {
    std::vector<uint8_t> image = tone_image(440, 600);
    ASSERT_NE(media_play_wave(image.data(), image.size()), 0);
    std::fill(image.begin(), image.end(), 0);
  }
  // Heard once about half of it came through (bounded: 5 s).
  auto loud_samples = [&] {
    size_t n = 0;
    for (float s : rec.samples()) n += std::fabs(s) > 0.2f;
    return n;
  };
  for (int i = 0; i < 500 && loud_samples() < 48 * 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<float> heard = rec.samples();
  quil::soundtest::Level level = quil::soundtest::measure(heard, 48000);
  EXPECT_GT(level.peak, 0.3) << "the sound did not arrive";
  EXPECT_NEAR(level.pitch, 440, 15);

  // A long low sound, then at once a short high one: the low one stops, the high one plays.
  const std::vector<uint8_t> low = tone_image(300, 5000), high = tone_image(1200, 400);
  quil::soundtest::Recorder rec2("test_sink.monitor");
  ASSERT_TRUE(rec2.ok());
  ASSERT_NE(media_play_wave(low.data(), low.size()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NE(media_play_wave(high.data(), high.size()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  heard = rec2.stop();
  // The last sound heard is the high one, and well under the low one's 5 s went by loud.
  size_t last = heard.size();
  while (last > 0 && std::fabs(heard[last - 1]) < 0.2f) --last;
  ASSERT_GT(last, size_t(48 * 300));
  const std::vector<float> tail(heard.begin() + long(last - 48 * 200), heard.begin() + long(last));
  EXPECT_NEAR(quil::soundtest::measure(tail, 48000).pitch, 1200, 15);
  EXPECT_LT(last, size_t(48 * 2500)) << "the first sound went on playing";
}

}  // namespace
