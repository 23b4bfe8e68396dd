// Time to a picture session from the desktop: one engine host on an Xvfb and the rendezvous program on
// loopback, reached in turns by
//   bare     view_start, view_connect (retried while it answers -2 busy) to the status "up" (the
//            yardstick: what the engine alone needs)
//   desktop  engine_connect (attempt registry, address parsing, admission, the viewer started on a
//            worker thread, registration under the guards, its connection) to the "connected" state
//            message on the onState channel
// with the median and p90 of each in milliseconds, the admission's own round trip (a stand-in here,
// measured around its call) and the goal: desktop median <= 1.2 x bare median + admission. Each
// session is closed again, untimed, before the next round. Reports only.
//   Usage: desktop_connect_bench [ROUNDS]   (default 15)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_util.h"
#include "connect_fixture.h"
#include "engine_fixture.h"
#include "rendezvous_program.h"
#include "xvfb.h"

using namespace quil;
using namespace quil::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quil::bench::pct;

namespace {

constexpr const char* kPassword = "bench session password";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The admission stand-in, timed around its answer.
class TimedAccount final : public ConnectAccount {
public:
  test::StandInAccount inner;
  std::vector<double> admit_ms;
  tl::expected<void, std::string> signed_in() override { return inner.signed_in(); }
  asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string host_id,
                                                                    std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                    bool agent) override {
    const auto t0 = Clock::now();
    auto t = co_await inner.admit(std::move(host_id), dev_pk, agent);
    admit_ms.push_back(ms_since(t0));
    co_return t;
  }
  tl::expected<bool, std::string> register_view(const AttemptStep& step) override { return inner.register_view(step); }
};

// The bare viewer: the engine's own calls, the status "up" awaited.
struct Bare {
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  static void on_status(void* user, int32_t kind, const char*) {
    auto* b = static_cast<Bare*>(user);
    std::lock_guard l(b->m);
    if (kind == KVX_STATUS_UP) b->up = true;
    b->cv.notify_all();
  }
};

std::optional<double> bare_round(uint16_t rv_port, const std::string& folder, uint64_t address) {
  Bare b;
  ViewerConfig cfg{};
  cfg.rv_host = "127.0.0.1";
  cfg.rv_port = rv_port;
  cfg.data_dir = folder.c_str();
  cfg.own_name = "bench";
  cfg.user = &b;
  cfg.on_status = Bare::on_status;
  cfg.on_session = [](void*, int32_t) {};
  cfg.on_event = [](void*, const char*, const char*) {};
  const auto t0 = Clock::now();
  ViewerEngine* v = view_start(&cfg);
  if (!v) return std::nullopt;
  ConnectRequest r{};
  r.address = address;
  r.password = kPassword;
  int rc = -2;
  for (int i = 0; i < 400 && (rc = view_connect(v, &r)) == -2; ++i) std::this_thread::sleep_for(5ms);
  std::optional<double> took;
  if (rc == 0) {
    std::unique_lock l(b.m);
    if (b.cv.wait_for(l, 20s, [&] { return b.up; })) took = ms_since(t0);
  }
  while (view_stop(v) != 0) std::this_thread::sleep_for(5ms);
  return took;
}

std::optional<double> desktop_round(test::ViewerSide& side, std::shared_ptr<TimedAccount> account, unsigned round,
                                    uint64_t address) {
  test::States states;
  ConnectArgs a;
  char attempt[40];
  std::snprintf(attempt, sizeof attempt, "%08x-2222-4333-8444-555555555555", round);
  a.attempt_id = attempt;
  a.address = std::to_string(address);
  a.password = SecretBytes(kPassword, std::strlen(kPassword));
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  Clock::time_point at{};
  a.on_state = [&](const json::Value& v) {
    std::lock_guard l(m);
    if (!connected && v.find("state")->as_string() == "connected") {
      connected = true;
      at = Clock::now();
    }
    cv.notify_all();
  };
  const auto t0 = Clock::now();
  auto id = side.connect(account, std::move(a)).get();
  if (!id) {
    std::fprintf(stderr, "engine_connect: %s\n", id.error().c_str());
    return std::nullopt;
  }
  std::optional<double> took;
  {
    std::unique_lock l(m);
    if (cv.wait_for(l, 20s, [&] { return connected; }))
      took = std::chrono::duration<double, std::milli>(at - t0).count();
  }
  (void)views_close_wait(side.engine, *id, std::nullopt, nullptr);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned rounds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 15;
  quil::testing::Xvfb x;
  if (auto why = x.start("800x600x24"); !why.empty()) {
    std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
    return 1;
  }
  quil_e2e::RendezvousProgram rv;
  if (rv.port() == 0) {
    std::fprintf(stderr, "the rendezvous program did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
  quil::testing::TempDir host_dir, bare_dir;
  test::PasswordHost host(rv.port(), host_dir.path.string(), kPassword);
  if (host.address == 0) {
    std::fprintf(stderr, "the host did not register\n");
    return 1;
  }
  test::EngineFixture f;
  std::optional<test::ViewerSide> side;
  side.emplace(f.app, 0);
  auto account = std::make_shared<TimedAccount>();

  // One untimed round each first: the identity keys are made, the host's capture starts.
  (void)bare_round(rv.port(), bare_dir.path.string(), host.address);
  (void)desktop_round(*side, account, 0, host.address);
  account->admit_ms.clear();

  std::vector<double> bare, desktop;
  for (unsigned i = 1; i <= rounds; ++i) {
    if (auto t = bare_round(rv.port(), bare_dir.path.string(), host.address)) bare.push_back(*t);
    if (auto t = desktop_round(*side, account, i, host.address)) desktop.push_back(*t);
  }
  side.reset();
  if (bare.empty() || desktop.empty() || account->admit_ms.empty()) {
    std::fprintf(stderr, "no complete rounds (bare %zu, desktop %zu)\n", bare.size(), desktop.size());
    return 1;
  }
  const double bare_med = pct(bare, 0.5), desk_med = pct(desktop, 0.5), admit_med = pct(account->admit_ms, 0.5);
  const double goal = 1.2 * bare_med + admit_med;
  std::printf("desktop-connect: %zu + %zu rounds on loopback\n", bare.size(), desktop.size());
  std::printf("  bare     view_start + view_connect -> up      median %8.2f ms  p90 %8.2f ms  (yardstick)\n",
              bare_med, pct(bare, 0.9));
  std::printf("  desktop  engine_connect -> \"connected\"        median %8.2f ms  p90 %8.2f ms\n", desk_med,
              pct(desktop, 0.9));
  std::printf("  admission round trip (stand-in)              median %8.3f ms\n", admit_med);
  std::printf("  ratio %.2f; goal desktop <= 1.2 x bare + admission = %.2f ms: %s\n", desk_med / bare_med, goal,
              desk_med <= goal ? "met" : "not met");
  return 0;
}
