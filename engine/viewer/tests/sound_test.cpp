// The view's sound path with a real PulseAudio daemon of the test's own (null sink, private socket):
// Opus packets from a host reach the view, the sound thread opens its playback stream and the device
// pulls every packet out of the playout buffer.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "view_stop.h"
#include "direct_session.h"
#include "korvex/viewer.h"
#include "playout.h"
#include "pulse_daemon.h"
#include "viewer_internal.h"

extern char** environ;

namespace {

using quil::testing::PulseDaemon;

}  // namespace

TEST(ViewSound, HostPacketsPlayThroughTheDaemon) {
  PulseDaemon pulse;
  QUIL_NEED_PULSE(pulse);
  char tmpl[] = "/tmp/kvx-sound-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ViewerConfig cfg{};
  cfg.data_dir = tmpl;
  ViewerEngine* v = view_start(&cfg);
  ASSERT_NE(v, nullptr);
  kvxtest::DirectEndpoint host;
  EndpointConfig hc{};
  hc.role = 1;
  hc.node_name = "sound-host";
  ASSERT_EQ(host.open(hc), "");
  kvxtest::join_borrowed(host, view_endpoint(v));

  // The host sends 1.5 s of a 440 Hz tone in 10 ms packets.
  int err = 0;
  std::thread sender([&] {
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    int16_t pcm[480 * 2];
    uint8_t packet[1000];
    for (uint32_t seq = 0; seq < 150; ++seq) {
      for (int i = 0; i < 480; ++i) {
        const double t = double(seq * 480 + uint32_t(i)) / 48000.0;
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 440 * t));
      }
      const int n = opus_encode(enc, pcm, 480, packet, sizeof packet);
      if (n > 0) sess_send_audio(host.ep, packet, uint64_t(n), seq, clock_now_us());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    opus_encoder_destroy(enc);
  });
  // Half-way through, the daemon lists the view's playback stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::string streams;
  if (FILE* f = popen("pactl list short sink-inputs 2>/dev/null", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) streams += line;
    pclose(f);
  }
  sender.join();
  EXPECT_FALSE(streams.empty());
  // The last packets may still be on their way when the sender is done.
  for (int i = 0; i < 200 && v->sound_packets.load() < 150; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(v->sound_packets.load(), 150);
  // Every packet was taken for playing (the device pulled them in time).
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> l(v->playout->lock);
        if (v->playout->next == 150) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());
  EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
  host.close();
}
