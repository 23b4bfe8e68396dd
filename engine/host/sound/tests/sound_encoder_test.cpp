// The encoder's buffering on its own: formats, the 10 ms grid, silence and capture clock jumps.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sound_encoder.h"

using namespace kvx::sound;

namespace {

struct Sent {
  std::vector<uint32_t> seqs;
  std::vector<std::vector<uint8_t>> packets;
};

SoundSink sink_of(Sent& s) {
  return SoundSink{&s, [](void* u, const uint8_t* p, size_t n, uint32_t seq) {
                     auto* out = static_cast<Sent*>(u);
                     out->seqs.push_back(seq);
                     out->packets.emplace_back(p, p + n);
                   }};
}

struct Enc {
  SoundEncoder* e;
  Enc(int rate, int channels, int is_float, int bits) {
    int err = 0;
    e = sound_encoder_create(rate, channels, is_float, bits, &err);
  }
  ~Enc() { sound_encoder_free(e); }
};

// `frames` frames of a 440 Hz tone (every channel the same, amplitude `amp`) starting at frame `at`.
std::vector<uint8_t> tone(int rate, int channels, int is_float, int bits, int frames, int64_t at, double amp) {
  std::vector<uint8_t> out(size_t(frames) * size_t(channels) * size_t(bits / 8));
  uint8_t* p = out.data();
  for (int i = 0; i < frames; ++i) {
    const double v = amp * std::sin(2 * M_PI * 440 * double(at + i) / rate);
    for (int c = 0; c < channels; ++c) {
      if (is_float) {
        const float f = float(v);
        std::memcpy(p, &f, 4);
      } else if (bits == 16) {
        const int16_t s = int16_t(v * 32767);
        std::memcpy(p, &s, 2);
      } else {
        const int32_t s = int32_t(v * 2147483647.0);
        std::memcpy(p, &s, 4);
      }
      p += bits / 8;
    }
  }
  return out;
}

}  // namespace

TEST(SoundEncoder, FormatsHandled) {
  struct Case {
    int rate, channels, is_float, bits;
    bool handled;
  } cases[] = {
      {48000, 2, 1, 32, true},  {44100, 6, 1, 32, true}, {8000, 1, 0, 16, true},  {96000, 2, 0, 32, true},
      {7999, 2, 1, 32, false},  {48000, 0, 1, 32, false}, {48000, 2, 0, 24, false}, {48000, 2, 1, 16, false},
      {48000, 2, 0, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sound_format_handled(c.rate, c.channels, c.is_float, c.bits), c.handled)
        << c.rate << " " << c.channels << " " << c.is_float << " " << c.bits;
}

// 441 input frames at 44.1 kHz give 480 frames at 48 kHz, so each packet of 441 frames gives exactly
// one Opus packet, on consecutive sequence numbers, and the capture time never triggers a resync.
TEST(SoundEncoder, Resamples44100WithoutDrift) {
  Enc enc(44100, 2, 1, 32);
  ASSERT_NE(enc.e, nullptr);
  Sent sent;
  int64_t frames_in = 0;
  for (int k = 0; k < 200; ++k) {
    auto data = tone(44100, 2, 1, 32, 441, frames_in, 0.5);
    sound_feed(*enc.e, data.data(), 441, 0, frames_in * 48000 / 44100, sink_of(sent));
    frames_in += 441;
  }
  ASSERT_GE(sent.seqs.size(), 199u);
  for (size_t i = 0; i < sent.seqs.size(); ++i) EXPECT_EQ(sent.seqs[i], i);
  EXPECT_LT(enc.e->fill, 480);
  EXPECT_EQ(enc.e->start, int64_t(sent.seqs.size()) * 480);
}

// The first two channels become left and right; a mono mix gives both the same samples.
TEST(SoundEncoder, ChannelsTakenPerFormat) {
  struct Case {
    const char* name;
    int channels, is_float, bits;
    std::vector<double> frame;  // one input frame's channels
    float left, right;
  } cases[] = {
      {"mono 16-bit", 1, 0, 16, {0.5}, 0.5f, 0.5f},
      {"stereo 32-bit", 2, 0, 32, {0.25, -0.5}, 0.25f, -0.5f},
      {"six float", 6, 1, 32, {0.1, 0.2, 0.9, 0.9, 0.9, 0.9}, 0.1f, 0.2f},
  };
  for (const Case& c : cases) {
    Enc enc(48000, c.channels, c.is_float, c.bits);
    std::vector<uint8_t> data;
    for (int i = 0; i < 10; ++i) {
      for (double v : c.frame) {
        uint8_t b[4];
        if (c.is_float) {
          const float f = float(v);
          std::memcpy(b, &f, 4);
        } else if (c.bits == 16) {
          const int16_t s = int16_t(v * 32768);
          std::memcpy(b, &s, 2);
        } else {
          const int32_t s = int32_t(v * 2147483648.0);
          std::memcpy(b, &s, 4);
        }
        data.insert(data.end(), b, b + c.bits / 8);
      }
    }
    Sent sent;
    sound_feed(*enc.e, data.data(), 10, 0, 0, sink_of(sent));
    ASSERT_EQ(enc.e->fill, 10) << c.name;
    for (int i = 0; i < 10; ++i) {
      EXPECT_NEAR(enc.e->buffer[2 * i], c.left, 1e-4) << c.name;
      EXPECT_NEAR(enc.e->buffer[2 * i + 1], c.right, 1e-4) << c.name;
    }
    // Marked silent: zeros whatever the data.
    sound_feed(*enc.e, data.data(), 10, 1, 10, sink_of(sent));
    EXPECT_EQ(enc.e->buffer[2 * 10], 0.0f) << c.name;
  }
}

// Nothing playing sends nothing; the first sound goes out with the number of its place on the grid.
TEST(SoundEncoder, SilenceIsNotSentAndSkipsItsNumbers) {
  Enc enc(48000, 2, 1, 32);
  Sent sent;
  std::vector<uint8_t> quiet(480 * 8, 0);
  int64_t t = 0;
  for (int k = 0; k < 7; ++k, t += 480) sound_feed(*enc.e, quiet.data(), 480, 0, t, sink_of(sent));
  EXPECT_TRUE(sent.seqs.empty());
  // A whisper below the threshold is silence too.
  auto whisper = tone(48000, 2, 1, 32, 480, t, 0.0004);
  sound_feed(*enc.e, whisper.data(), 480, 0, t, sink_of(sent));
  t += 480;
  EXPECT_TRUE(sent.seqs.empty());
  auto loud = tone(48000, 2, 1, 32, 480, t, 0.5);
  sound_feed(*enc.e, loud.data(), 480, 0, t, sink_of(sent));
  ASSERT_EQ(sent.seqs.size(), 1u);
  EXPECT_EQ(sent.seqs[0], 8u);
  // The packet decodes to the tone.
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  float pcm[480 * 2];
  EXPECT_EQ(opus_decode_float(dec, sent.packets[0].data(), int(sent.packets[0].size()), pcm, 480, 0), 480);
  opus_decoder_destroy(dec);
}

// Capture clock jumps: ahead by a second, the buffer restarts on the grid and the time between is
// never sent; back by less or more than the run's age, the remainder is still a place in the buffer.
TEST(SoundEncoder, ClockJumpsKeepTheGrid) {
  struct Case {
    const char* name;
    int64_t first, jump_to;
    int expected_fill_before_feed;  // the grid remainder the resync leaves
  } cases[] = {
      {"a second ahead", 1000, 1000 + 480 * 10 + 48000 + 100, 100},
      {"back within the run", 100000, 100000 + 480 * 10 - 2000 - 7, int((480 * 10 - 2000 - 7) % 480)},
      {"back before the run's start", 100000, 100000 - 700, 480 - 700 % 480},
      {"back far before zero", 5000, -123457, int(((-123457 - 5000) % 480 + 480) % 480)},
  };
  for (const Case& c : cases) {
    Enc enc(48000, 2, 1, 32);
    Sent sent;
    int64_t t = c.first;
    for (int k = 0; k < 10; ++k, t += 480) {
      auto data = tone(48000, 2, 1, 32, 480, t, 0.5);
      sound_feed(*enc.e, data.data(), 480, 0, t, sink_of(sent));
    }
    ASSERT_EQ(sent.seqs.size(), 10u) << c.name;
    // Feed nothing but the jump: 0 frames at the new time shows the buffer the resync leaves.
    sound_feed(*enc.e, nullptr, 0, 1, c.jump_to, sink_of(sent));
    EXPECT_EQ(enc.e->fill, c.expected_fill_before_feed) << c.name;
    EXPECT_GE(enc.e->fill, 0) << c.name;
    EXPECT_EQ((enc.e->start - enc.e->first) % 480, 0) << c.name;
    EXPECT_EQ(enc.e->start + enc.e->fill, c.jump_to) << c.name;
    // Sound after the jump continues on the grid.
    auto data = tone(48000, 2, 1, 32, 960, c.jump_to, 0.5);
    sound_feed(*enc.e, data.data(), 960, 0, c.jump_to, sink_of(sent));
    ASSERT_GE(sent.seqs.size(), 11u) << c.name;
    const int64_t grid_start = c.jump_to - c.expected_fill_before_feed;
    EXPECT_EQ(sent.seqs[10], uint32_t((grid_start - c.first) / 480)) << c.name;
  }
  // A second ahead: 100 frames of 10 ms never sent.
  Enc enc(48000, 2, 1, 32);
  Sent sent;
  for (int64_t t = 0; t < 4800; t += 480) {
    auto data = tone(48000, 2, 1, 32, 480, t, 0.5);
    sound_feed(*enc.e, data.data(), 480, 0, t, sink_of(sent));
  }
  auto data = tone(48000, 2, 1, 32, 480, 4800 + 48000, 0.5);
  sound_feed(*enc.e, data.data(), 480, 0, 4800 + 48000, sink_of(sent));
  ASSERT_EQ(sent.seqs.size(), 11u);
  EXPECT_EQ(sent.seqs[10], 110u);
}

// The buffer never overflows when one packet holds more than half a second.
TEST(SoundEncoder, HugePacketIsCutAtTheBuffer) {
  Enc enc(44100, 2, 1, 32);
  Sent sent;
  auto data = tone(44100, 2, 1, 32, 44100, 0, 0.5);
  sound_feed(*enc.e, data.data(), 44100, 0, 0, sink_of(sent));
  EXPECT_LT(enc.e->fill, 480);
  EXPECT_EQ(sent.seqs.size(), 50u);
}
