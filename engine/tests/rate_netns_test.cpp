// The rate control against a real bottleneck: a host and a viewer endpoint in two network namespaces
// joined by a veth pair, the host's side shaped by a token bucket (tbf) of 8 Mbit/s with a deep
// buffer. The host sends video at the rate the engine reports through on_rate, as an encoder would.
// The rate must reach 80 % of the bottleneck within 5 s, and the standing queue the controller
// measures must stay near its threshold instead of filling the buffer. Needs the right to make network
// namespaces and the tbf queueing discipline (root); skips itself otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "direct_session.h"
#include "korvex/engine.h"
#include "netns_thread.h"

using namespace std::chrono;
using kvxtest::NamespaceThread;
using kvxtest::sh;

namespace {

constexpr double kBottleneck = 8e6;

struct Side : kvxtest::DirectEndpoint {
  std::atomic<uint32_t> rate{4'000'000};
  std::atomic<bool> key_wanted{false};

  std::string open(uint32_t role) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.node_name = role == 1 ? "shaped-host" : "shaped-viewer";
    cfg.user = this;
    cfg.on_rate = [](void* u, uint32_t bps) { static_cast<Side*>(u)->rate = bps; };
    cfg.on_key_frame = [](void* u, uint32_t, uint64_t) { static_cast<Side*>(u)->key_wanted = true; };
    return DirectEndpoint::open(cfg);
  }
};

struct Sample {
  double t;         // s since the start
  double target;    // the controller's rate, bit/s
  double queue_ms;  // the standing queue it measured
  double mean_ms;   // the mean one-way queueing delay the viewer reported
  uint64_t bytes;   // session bytes the viewer received so far
};

TEST(RateNetns, ReachesAnEightMegabitBottleneckWithAShortQueue) {
  Side host, viewer;
  NamespaceThread viewer_ns, host_ns;
  std::string why = viewer_ns.start();
  if (why.empty()) why = host_ns.start();
  if (!why.empty()) GTEST_SKIP() << why;
  why = host_ns.run([&]() -> std::string {
    const std::string peer = std::to_string(viewer_ns.tid());
    if (!sh("ip link set lo up") || !sh("ip link add kvxh type veth peer name kvxv netns " + peer))
      return "cannot make a veth pair between namespaces";
    if (!sh("ip addr add 10.77.0.1/24 dev kvxh") || !sh("ip link set kvxh up")) return "cannot address the link";
    // A deep buffer (250 ms at the rate): a sender that does not watch the delay would fill it.
    if (!sh("tc qdisc add dev kvxh root tbf rate 8mbit burst 16kb latency 250ms"))
      return "the tbf queueing discipline is not available";
    return host.open(1);
  });
  if (why.empty()) why = viewer_ns.run([&]() -> std::string {
      if (!sh("ip link set lo up") || !sh("ip addr add 10.77.0.2/24 dev kvxv") || !sh("ip link set kvxv up"))
        return "cannot address the viewer's end of the link";
      return viewer.open(2);
    });
  if (!why.empty()) GTEST_SKIP() << why;

  const kvxtest::TrafficKeys keys;
  host.up("10.77.0.2", viewer.port(), keys);
  viewer.up("10.77.0.1", host.port(), keys);

  // The sender: 60 frames a second, each the size the reported rate allows.
  std::vector<uint8_t> frame(200'000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  std::vector<Sample> samples;
  const auto start = steady_clock::now();
  auto next_frame = start;
  auto next_sample = start;
  uint32_t number = 0;
  const auto seconds = [&](steady_clock::time_point t) { return duration<double>(t - start).count(); };
  while (seconds(steady_clock::now()) < 6.0) {
    const auto now = steady_clock::now();
    if (now >= next_frame) {
      const bool key = number == 0 || host.key_wanted.exchange(false);
      const size_t size = std::min<size_t>(frame.size(), host.rate.load() / 8 / 60);
      ASSERT_EQ(sess_send_video_frame(host.ep, frame.data(), size, ++number, key ? KVX_FRAME_KEY : 0, 0, clock_now_us()), 0);
      next_frame += microseconds(16'667);
    }
    if (now >= next_sample) {
      Sample s{seconds(now), 0, 0, 0, 0};
      {
        std::lock_guard<std::recursive_mutex> l(host.ep->lock);
        s.target = host.ep->s.rc.rate;
        s.queue_ms = host.ep->s.rc.delay_floor_ms - host.ep->s.rc.baseline_ms;
        s.mean_ms = host.ep->s.report_in.mean_qd_ms;
      }
      {
        std::lock_guard<std::recursive_mutex> l(viewer.ep->lock);
        s.bytes = viewer.ep->s.counters.bytes_received;
      }
      samples.push_back(s);
      next_sample += milliseconds(100);
    }
    std::this_thread::sleep_until(std::min(next_frame, next_sample));
  }

  // Received rate over half-second windows; the first that reaches 80 % of the bottleneck.
  double reached_at = -1, best = 0;
  for (size_t i = 5; i < samples.size(); ++i) {
    const double rate = static_cast<double>(samples[i].bytes - samples[i - 5].bytes) * 8 / (samples[i].t - samples[i - 5].t);
    best = std::max(best, rate);
    if (reached_at < 0 && rate >= 0.8 * kBottleneck) reached_at = samples[i].t;
  }
  // The standing queue once the rate found the bottleneck: the controller's own figure (the least
  // queueing delay of the last 200 ms over its baseline) and the mean delay the viewer measured.
  std::vector<double> queue;
  double mean_sum = 0, mean_max = 0;
  for (const Sample& s : samples) {
    if (s.t < 2.0) continue;
    queue.push_back(s.queue_ms);
    mean_sum += s.mean_ms;
    mean_max = std::max(mean_max, s.mean_ms);
  }
  std::sort(queue.begin(), queue.end());
  ASSERT_FALSE(queue.empty());
  const double median = queue[queue.size() / 2], p90 = queue[queue.size() * 9 / 10];
  const double mean = mean_sum / static_cast<double>(queue.size());
  std::printf("best half-second receive rate %.2f Mbit/s, 80 %% reached at %.2f s; standing queue median %.1f ms, "
              "p90 %.1f ms; mean queueing delay %.1f ms (largest %.1f ms); target at the end %.2f Mbit/s\n",
              best / 1e6, reached_at, median, p90, mean, mean_max, samples.back().target / 1e6);
  EXPECT_GE(reached_at, 0) << "never reached 80 % of the bottleneck";
  EXPECT_LE(reached_at, 5.0);
  // The controller cuts above 8 ms; a sender that ignored the delay would sit at the buffer's 250 ms.
  EXPECT_LE(median, 12.0);
  EXPECT_LE(p90, 30.0);
  EXPECT_LE(mean, 40.0);
  EXPECT_LE(mean_max, 125.0);
}

}  // namespace
