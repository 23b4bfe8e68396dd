// Reports only: the client's login finish should cost what Argon2id at 64 MiB / 3 passes / 4 lanes costs,
// and nothing noticeable beyond it. Each case runs pinned to 1 or 2 cores with as many Argon2 threads.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include "quil/account/opaque.h"
#include "quil/account_server/opaque_server.h"

using namespace quil;
using namespace quil::account;
using namespace quil::account_server;

namespace {

const std::vector<uint8_t> kId = {'b', 'e', 'n', 'c', 'h'};
constexpr std::string_view kPassword = "correct horse battery staple";

// Pins the process to its first `cores` allowed CPUs while in scope.
class Pin {
public:
  explicit Pin(int cores) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c)
      if (CPU_ISSET(c, &before_)) {
        CPU_SET(c, &set);
        ++taken;
      }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pin() { sched_setaffinity(0, sizeof before_, &before_); }

private:
  cpu_set_t before_{};
};

opaque::Config config_for(int cores) {
  opaque::Config cfg = opaque::account_config();
  cfg.ksf.threads = static_cast<uint32_t>(cores);
  return cfg;
}

void report_memory(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["argon2_MiB"] = static_cast<double>(detail::stretch_peak_bytes(false)) / (1 << 20);
  state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

void BM_LoginFinish(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  Pin pin(cores);
  const opaque::Config cfg = config_for(cores);
  OpaqueServer server(OpaqueServerSetup::generate());
  auto reg = opaque_registration_start(kPassword).value();
  auto response = server.registration_response(reg.request, kId).value();
  auto record = OpaqueRecord::read(opaque_registration_finish(std::move(reg.state), kPassword, response, cfg).value()).value();
  detail::stretch_peak_bytes(true);
  for (auto _ : state) {
    state.PauseTiming();
    auto start = opaque_login_start(kPassword).value();
    auto ke2 = server.login_start(record, kId, start.ke1).value();
    state.ResumeTiming();
    auto ke3 = opaque_login_finish(std::move(start.state), kPassword, ke2.first, cfg);
    if (!ke3) state.SkipWithError("login refused");
    benchmark::DoNotOptimize(ke3);
  }
  report_memory(state);
}

void BM_StretchOnly(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  Pin pin(cores);
  const opaque::Config cfg = config_for(cores);
  std::vector<uint8_t> input(64, 0x5c);
  detail::stretch_peak_bytes(true);
  for (auto _ : state) {
    auto out = stretch_key(cfg.ksf, input);
    if (!out) state.SkipWithError("stretching failed");
    benchmark::DoNotOptimize(out);
  }
  report_memory(state);
}

}  // namespace

BENCHMARK(BM_LoginFinish)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StretchOnly)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
