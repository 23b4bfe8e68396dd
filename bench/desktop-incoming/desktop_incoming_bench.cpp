// Cost of the engine's arrival callback, which runs on the engine's network thread with the engine's
// lock held. Prints, from one run:
//   write    json::to_text of the arriving request's `IncomingRequest` (the yardstick)
//   arrival  incoming_publish_request for a fourth request while three are queued, with 80 pairs and
//            a known-viewers list (ticket check, blocked check, record, queue, events, head published)
// with the median and p99 of each in nanoseconds and the ratio of the p99s (the goal is 3 or less).
// The fourth request is taken out again between samples, untimed. Samples of the two are interleaved
// so that both see the same machine; reports only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <korvex/engine.h>

#include "bench_util.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/incoming.h"

using namespace quil;
using namespace quil::desktop;
using SteadyClock = std::chrono::steady_clock;
using quil::bench::hex_of;
using quil::bench::pct;

namespace {

// Counts what the front end would be told, as a shell's channel would take it.
struct Sink final : EventEmitter {
  size_t bytes = 0;
  void emit(std::string_view, std::string_view json) override { bytes += json.size(); }
};

RequestEntry request(uint64_t number) {
  RequestEntry r{};
  r.request_id = number;
  r.confirmed_us = clock_now_us();
  r.deadline_us = r.confirmed_us + 240'000'000;
  std::snprintf(r.info.fingerprint, sizeof r.info.fingerprint, "%04x-beef-cafe", static_cast<unsigned>(number & 0xffff));
  std::strncpy(r.info.viewer_name, "a viewer's laptop", sizeof r.info.viewer_name - 1);
  std::strncpy(r.info.code, "123 456", sizeof r.info.code);
  r.info.viewer_id = 987654321;
  r.info.viewer_key[0] = static_cast<uint8_t>(number);
  r.info.extra_len = 200;  // a ticket the host cannot check (no keys): refused quickly, as most are
  std::memset(r.info.extra_data, 0x41, 200);
  r.info.dialed = 123456789;
  return r;
}

}  // namespace

int main() {
  auto sink = std::make_shared<Sink>();
  App app{"/nonexistent", "/nonexistent", "bench", sink};
  HostState& h = host_state_make(app, "/nonexistent", nullptr);
  host_with_main(h, [&](MainState& m) {
    m.address = "123456789";
    for (unsigned i = 0; i < 80; ++i) {
      m.pairs.push_back(Pair{"p-" + std::to_string(i), "k" + std::to_string(i), hex_of(5000 + i), hex_of(9000 + i),
                             "Viewer " + std::to_string(i), "pc", "2026-02-02T00:00:00Z"});
      m.known_viewers.push_back("k" + std::to_string(i));
    }
  });
  for (uint64_t n = 1; n <= 3; ++n) {
    RequestEntry r = request(n);
    incoming_publish_request(&h, &r);
  }

  constexpr int kRounds = 5000, kWarmUp = 500;
  std::vector<double> write, arrival;
  size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t number = 100 + static_cast<uint64_t>(i);
    RequestEntry r = request(number);
    auto t0 = SteadyClock::now();
    const int answer = incoming_publish_request(&h, &r);
    auto t1 = SteadyClock::now();
    const json::Value record = host_with_main(h, [&](MainState& m) { return m.queue.back().request; });
    auto t2 = SteadyClock::now();
    const std::string text = json::to_text(record);
    auto t3 = SteadyClock::now();
    bytes += text.size() + static_cast<size_t>(answer == -1);
    host_with_main(h, [&](MainState& m) { m.queue.pop_back(); });
    if (i < kWarmUp) continue;  // the allocator's and the caches' first rounds
    arrival.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    write.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
  }
  const double write_p99 = pct(write, 0.99), arrival_p99 = pct(arrival, 0.99);
  std::printf("desktop-incoming: %d rounds after the warm-up (sink %zu, events %zu bytes)\n", kRounds - kWarmUp, bytes, sink->bytes);
  std::printf("  write    median %10.0f ns  p99 %10.0f ns   (yardstick)\n", pct(write, 0.5), write_p99);
  std::printf("  arrival  median %10.0f ns  p99 %10.0f ns\n", pct(arrival, 0.5), arrival_p99);
  std::printf("  ratio arrival/write (p99) %.2f   goal <= 3.00\n", arrival_p99 / write_p99);
  return 0;
}
