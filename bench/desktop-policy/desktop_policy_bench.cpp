// Cost of the listing the settings page asks for. Prints, from one run:
//   save      grants_save_json of the host's document with 80 grants (the yardstick)
//   evaluate  device_grants_evaluate of a host with those 80 grants and 80 pairs (40 of them the
//             grants' devices, 40 more devices) and a running session
// with the median and p99 of each in nanoseconds and the ratio of the medians (the goal is 2 or
// less). Samples of the two are interleaved so that both see the same machine; reports only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "quil/desktop/engine/access_policy.h"

using namespace quil;
using namespace quil::desktop;
using SteadyClock = std::chrono::steady_clock;
using quil::bench::hex_of;
using quil::bench::pct;

int main() {
  const std::string host_key(64, 'a');
  host::Grants g = host::grants_empty();
  for (unsigned i = 0; i < 80; ++i)
    g.entries.push_back(host::Grant{"acc_1", host_key, hex_of(1000 + i), host::Rights{true, i % 2 == 0, i % 3 == 0},
                                    1 + i, i % 4 != 0, "Device " + std::to_string(i), "laptop",
                                    "2026-01-01T00:00:00Z"});
  g.policy_revision = 81;
  g.policy_updated_at = "2026-01-01T00:00:00Z";

  App app{"/nonexistent", "/nonexistent", "bench", nullptr};
  HostState& h = host_state_make(app, "/nonexistent", nullptr);
  h.set_host_key(host_key);
  host_with_main(h, [&](MainState& m) {
    m.owner_binding = host::Entry{host::OwnerDiscoveryKind::v1, "acc_1", host_key, std::string(64, '5')};
    m.grants = g;
    for (unsigned i = 0; i < 80; ++i)
      m.pairs.push_back(Pair{"p-" + std::to_string(i), "k" + std::to_string(i), hex_of(i < 40 ? 1000 + i : 5000 + i),
                             hex_of(9000 + i), "Viewer " + std::to_string(i), "pc", "2026-02-02T00:00:00Z"});
    RequestInfo info{};
    info.viewer_key[0] = 0x42;
    m.session_request = info;
    m.viewer_device = "session pc";
  });

  constexpr int kRounds = 2000;
  std::vector<double> save, evaluate;
  size_t sink = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = SteadyClock::now();
    auto text = host::grants_save_json(g);
    auto t1 = SteadyClock::now();
    json::Value listing = device_grants_evaluate(h);
    auto t2 = SteadyClock::now();
    sink += text->size() + listing.as_object().at("clients").as_array().size();
    save.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    evaluate.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  const double save_med = pct(save, 0.5), eval_med = pct(evaluate, 0.5);
  std::printf("desktop-policy: %d rounds (sink %zu)\n", kRounds, sink);
  std::printf("  save      median %10.0f ns  p99 %10.0f ns   (yardstick)\n", save_med, pct(save, 0.99));
  std::printf("  evaluate  median %10.0f ns  p99 %10.0f ns\n", eval_med, pct(evaluate, 0.99));
  std::printf("  ratio evaluate/save (medians) %.2f   goal <= 2.00\n", eval_med / save_med);
  return 0;
}
