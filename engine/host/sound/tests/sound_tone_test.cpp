// What the host plays reaches the viewer's output: a tone played into the host's sink (a null sink
// made float32le / 44.1 kHz / 6 channels, so the capture resamples for real) is captured from its
// monitor, encoded, sent over a loopback session to a view, played into the view's sink and recorded
// from that sink's monitor; its level and pitch are checked there. Unloading the host's sink ends the
// run; a new run starts on the next default sink with sequence numbers from 0.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct_session.h"
#include "korvex/viewer.h"
#include "pulse_daemon.h"
#include "sound_capture.h"
#include "tone.h"

using quil::testing::PulseDaemon;

namespace {

// The sequence numbers the host sent, in order.
struct SentLog {
  std::mutex m;
  std::vector<uint32_t> seqs;
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return seqs.size();
  }
};

std::string module_of(const std::string& sink) {
  const std::string list = PulseDaemon::pactl("list short modules");
  size_t at = list.find("sink_name=" + sink);
  if (at == std::string::npos) return "";
  size_t line = list.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return list.substr(line, list.find('\t', line) - line);
}

// A host's sound capture on the default sink sending over a loopback session to a view whose output
// is the sink "view_sink"; every sequence number sent is logged.
struct ToneSession {
  SentLog sent;
  ViewerEngine* v = nullptr;
  kvxtest::DirectEndpoint host;
  kvx::sound::SoundCapture* cap = nullptr;
  std::string dir, why;

  void open() {
    // The view's playback stream goes to the view's sink; the host listens to the default one.
    setenv("PULSE_SINK", "view_sink", 1);
    char tmpl[] = "/tmp/kvx-tone-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "no temporary folder";
      return;
    }
    dir = tmpl;
    ViewerConfig vc{};
    vc.data_dir = dir.c_str();
    v = view_start(&vc);
    if (!v) {
      why = "the view did not start";
      return;
    }
    EndpointConfig hc{};
    hc.role = 1;
    hc.node_name = "tone-host";
    if (why = host.open(hc); !why.empty()) return;
    kvxtest::join_borrowed(host, view_endpoint(v));
    kvx::sound::SoundSeams seams;
    Endpoint* hep = host.ep;
    seams.send = [this, hep](const uint8_t* p, size_t n, uint32_t seq) {
      {
        std::lock_guard<std::mutex> l(sent.m);
        sent.seqs.push_back(seq);
      }
      sess_send_audio(hep, p, n, seq, clock_now_us());
    };
    cap = kvx::sound::media_audio_create_with(host.ep, std::move(seams));
    if (!cap) {
      why = "no sound capture";
      return;
    }
    kvx::sound::media_audio_set_active(cap, 1);
  }
  // What failed in closing, or nothing.
  std::string close() {
    std::string failed;
    if (cap && kvx::sound::media_audio_destroy(cap) != 0) failed += "the capture did not stop; ";
    cap = nullptr;
    if (v && view_stop(v) != 0) failed += "the view did not stop; ";
    v = nullptr;
    host.close();
    unsetenv("PULSE_SINK");
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    dir.clear();
    return failed;
  }
  ~ToneSession() { close(); }
};

}  // namespace

TEST(SoundTone, HostToneArrivesAtTheViewersSink) {
  PulseDaemon pulse({"sink_name=host_sink format=float32le rate=44100 channels=6", "sink_name=view_sink"});
  QUIL_NEED_PULSE(pulse);
  ToneSession session;
  session.open();
  ASSERT_TRUE(session.cap) << session.why;
  SentLog& sent = session.sent;
  kvx::sound::SoundCapture* cap = session.cap;

  // Record the view's sink while the host's sink plays a 1 kHz tone for 1.5 s.
  quil::soundtest::Recorder rec("view_sink.monitor");
  ASSERT_TRUE(rec.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the capture run opens its stream
  quil::soundtest::play_tone("host_sink", 1000, 0.5, 1500, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<float> heard = rec.stop();
  const quil::soundtest::Level level = quil::soundtest::measure(heard, 48000);
  EXPECT_GT(level.peak, 0.2) << "the tone did not arrive";
  EXPECT_NEAR(level.pitch, 1000, 30);
  const size_t first_run = sent.count();
  EXPECT_GT(first_run, 100u);

  // The host's sink goes away: the run ends and a new one starts on the next default sink.
  const std::string module = module_of("host_sink");
  ASSERT_FALSE(module.empty());
  const int runs_before = cap->runs.load();
  PulseDaemon::pactl("unload-module " + module);
  PulseDaemon::pactl("load-module module-null-sink sink_name=host_sink2");
  PulseDaemon::pactl("set-default-sink host_sink2");
  for (int i = 0; i < 600 && cap->runs.load() == runs_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(cap->runs.load(), runs_before);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  quil::soundtest::play_tone("host_sink2", 600, 0.5, 400, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> l(sent.m);
    ASSERT_GT(sent.seqs.size(), first_run);
    // The new run numbers its packets from its own start: far below where the first run ended.
    EXPECT_LT(sent.seqs[first_run], sent.seqs[first_run - 1]);
    EXPECT_LT(sent.seqs[first_run], 100u);
  }
  EXPECT_EQ(session.close(), "");
}

// A steady tone keeps its pitch from the host's sink to the viewer's output, within 1 %, in the sink
// formats a host meets: the server's default (16-bit, 44.1 kHz, stereo: resampled to 48 kHz on the
// host) and 48 kHz as it is sent (the test above has 6-channel float). The view's output is opened
// first (a null sink's start would otherwise show as the playout's catch-up), and the last second of a
// two-second tone is measured, once the playout's rate correction of its start (at most 2 %) has
// brought its delay on target.
TEST(SoundTone, SteadyToneKeepsItsPitchFromHostSinkToViewerOutput) {
  for (const char* format : {"", " format=s16le rate=48000 channels=2"}) {
    SCOPED_TRACE(std::string("host sink:") + format);
    PulseDaemon pulse({std::string("sink_name=host_sink") + format, "sink_name=view_sink"});
    QUIL_NEED_PULSE(pulse);
    ToneSession session;
    session.open();
    ASSERT_TRUE(session.cap) << session.why;
    quil::soundtest::Recorder heard("view_sink.monitor");
    ASSERT_TRUE(heard.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the capture run opens its stream
    ASSERT_TRUE(quil::soundtest::open_view_output(heard, "host_sink")) << "the short tone did not arrive";
    heard.stop();
    quil::soundtest::Recorder measured("view_sink.monitor");
    ASSERT_TRUE(measured.ok());
    quil::soundtest::play_tone("host_sink", 440, 0.5, 2000, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const quil::soundtest::Level level = quil::soundtest::measure(measured.stop(), 48000, true);
    EXPECT_GT(level.peak, 0.2) << "the tone did not arrive";
    EXPECT_NEAR(level.pitch, 440, 4.4);
    EXPECT_EQ(session.close(), "");
  }
}

// The default output switched between two sinks while a tone plays into the second: the run on the
// first ends and the next one listens to the new default, so the tone reaches the viewer.
TEST(SoundTone, FollowsTheDefaultOutputWhileATonePlays) {
  PulseDaemon pulse({"sink_name=first_sink", "sink_name=second_sink"});
  QUIL_NEED_PULSE(pulse);
  PulseDaemon::pactl("set-default-sink first_sink");
  SentLog sent;
  kvx::sound::SoundSeams seams;
  seams.send = [&sent](const uint8_t*, size_t, uint32_t seq) {
    std::lock_guard<std::mutex> l(sent.m);
    sent.seqs.push_back(seq);
  };
  kvx::sound::SoundCapture* cap = kvx::sound::media_audio_create_with(nullptr, std::move(seams));
  ASSERT_NE(cap, nullptr);
  kvx::sound::media_audio_set_active(cap, 1);
  for (int i = 0; i < 300 && cap->runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the run opens its stream
  const int runs_before = cap->runs.load();

  std::thread tone([] { quil::soundtest::play_tone("second_sink", 700, 0.5, 4500, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const size_t while_first = sent.count();
  EXPECT_LT(while_first, 5u) << "the first sink is silent: nothing to send";
  PulseDaemon::pactl("set-default-sink second_sink");
  bool arrived = false;
  // The null sink's monitor may take a second or so to deliver to a stream that joins a playing sink.
  for (int i = 0; i < 350 && !arrived; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    arrived = sent.count() > while_first + 30;
  }
  EXPECT_TRUE(arrived) << "the tone on the new default output was not sent";
  EXPECT_GT(cap->runs.load(), runs_before);
  tone.join();
  EXPECT_EQ(kvx::sound::media_audio_destroy(cap), 0);
}
