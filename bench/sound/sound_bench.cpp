// Sound delay end to end: short tones played into the host's sink are captured from its monitor by the
// host's sound capture, encoded, sent over a loopback session to a view, decoded and played into the
// view's sink. For each tone the bench takes the time its onset shows in the host sink's monitor (one
// PulseAudio hop: play -> monitor, the yardstick) and in the view sink's monitor (the whole path), both
// from the moment the tone was written. Reported: the medians and their ratio (goal: at most 4x).
// Never pass/fail.
//
// Usage: sound_bench [--tones N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "direct_session.h"
#include "korvex/viewer.h"
#include "pulse_daemon.h"
#include "sound_capture.h"
#include "tone.h"

using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from `t0` to the onset found in `rec` after sample `from`; negative when none.
double onset_ms(quil::soundtest::Recorder& rec, size_t from, Clock::time_point t0) {
  const auto s = rec.samples();
  const long at = quil::soundtest::onset(s, 0.05f, from);
  if (at < 0) return -1;
  const auto t = rec.time_of(size_t(at));
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int tones = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--tones")) tones = std::atoi(argv[i + 1]);
  quil::testing::PulseDaemon pulse({"sink_name=host_sink", "sink_name=view_sink"});
  if (!pulse.ok()) {
    std::fprintf(stderr, "PulseAudio could not be started\n");
    return 1;
  }
  setenv("PULSE_SINK", "view_sink", 1);
  char tmpl[] = "/tmp/kvx-sound-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  ViewerConfig vc{};
  vc.data_dir = tmpl;
  ViewerEngine* v = view_start(&vc);
  if (!v) return 1;
  kvxtest::DirectEndpoint host;
  EndpointConfig hc{};
  hc.role = 1;
  hc.node_name = "bench-host";
  if (!host.open(hc).empty()) return 1;
  kvxtest::join_borrowed(host, view_endpoint(v));
  kvx::sound::SoundCapture* cap = kvx::sound::media_audio_create(host.ep);
  kvx::sound::media_audio_set_active(cap, 1);

  quil::soundtest::Recorder hop("host_sink.monitor"), whole("view_sink.monitor");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> hops, wholes;
  for (int i = 0; i < tones; ++i) {
    const size_t hop_from = hop.size(), whole_from = whole.size();
    const auto t0 = Clock::now();
    quil::soundtest::play_tone("host_sink", 1000, 0.5, 100, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double a = onset_ms(hop, hop_from, t0), b = onset_ms(whole, whole_from, t0);
    if (a >= 0 && b >= 0) {
      hops.push_back(a);
      wholes.push_back(b);
    }
  }
  hop.stop();
  whole.stop();
  const double h = median(hops), w = median(wholes);
  std::printf("tones heard: %zu of %d\n", hops.size(), tones);
  std::printf("one PulseAudio hop (play -> monitor), median: %.1f ms\n", h);
  std::printf("host sink -> view sink, median:             %.1f ms\n", w);
  std::printf("ratio: %.2fx (goal: at most 4x)\n", h > 0 ? w / h : 0.0);
  kvx::sound::media_audio_destroy(cap);
  view_stop(v);
  host.close();
  std::system((std::string("rm -rf ") + tmpl).c_str());
  return 0;
}
