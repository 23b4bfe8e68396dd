// 64 tasks on a pool of four threads, each taking and giving back one of 16 live lanes many times
// (the acquisition with take, then the end of an unconfirmed request: the lane guard and the request
// lock), timed from the start of each acquisition to the lane held. The yardstick, in the same run:
// 64 tasks on the same pool locking and unlocking one of 16 bare mutexes the same number of times.
// Read the ratio of the two per-operation costs, and the lanes' p99 wait beside their median.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bench_util.h"
#include "quil/account/live.h"

namespace {

using namespace quil::account;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 64;
constexpr int kLanes = 16;
constexpr int kRounds = 2'000;  // per task

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

asio::awaitable<void> lane_task(std::vector<LiveLanePtr>& lanes, int task, std::vector<double>& waits,
                                std::atomic<int>& failures) {
  LiveLease lease;
  lease.slot = "bench";
  lease.lease = quil::bench::hex_of(static_cast<unsigned>(task));
  lease.generation = 1;
  for (int r = 0; r < kRounds; ++r) {
    LiveLanePtr lane = lanes[static_cast<size_t>((task + r) % kLanes)];
    const auto t0 = Clock::now();
    auto held = co_await live_acquire_lease(lane, lease, true);
    waits.push_back(us_since(t0));
    if (!held || !*held) {
      ++failures;
      continue;
    }
    LiveLaneGuard(lane, lease).release();  // the request ended unconfirmed: the lane is free again
    (*held)->request.release();
  }
}

asio::awaitable<void> mutex_task(std::vector<std::mutex>& mutexes, int task, std::atomic<uint64_t>& sink) {
  for (int r = 0; r < kRounds; ++r) {
    std::lock_guard lk(mutexes[static_cast<size_t>((task + r) % kLanes)]);
    sink.fetch_add(1, std::memory_order_relaxed);
  }
  co_return;
}

}  // namespace

int main() {
  std::vector<LiveLanePtr> lanes;
  for (int i = 0; i < kLanes; ++i) lanes.push_back(std::make_shared<LiveLane>());
  std::vector<std::vector<double>> waits(kTasks);
  std::atomic<int> failures{0};
  const auto lanes_start = Clock::now();
  {
    asio::thread_pool pool(4);
    for (int t = 0; t < kTasks; ++t)
      asio::co_spawn(pool, lane_task(lanes, t, waits[static_cast<size_t>(t)], failures), asio::detached);
    pool.join();
  }
  const double lanes_us = us_since(lanes_start);

  std::vector<std::mutex> mutexes(kLanes);
  std::atomic<uint64_t> sink{0};
  const auto mutex_start = Clock::now();
  {
    asio::thread_pool pool(4);
    for (int t = 0; t < kTasks; ++t) asio::co_spawn(pool, mutex_task(mutexes, t, sink), asio::detached);
    pool.join();
  }
  const double mutex_us = us_since(mutex_start);

  std::vector<double> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  const double ops = static_cast<double>(kTasks) * kRounds;
  const double lane_ns = lanes_us * 1000.0 / ops, mutex_ns = mutex_us * 1000.0 / ops;
  std::printf("live lanes: %d tasks x %d rounds over %d lanes, 4 threads\n", kTasks, kRounds, kLanes);
  std::printf("  lane take+give back   %10.1f ns/op   (failures %d)\n", lane_ns, failures.load());
  std::printf("  bare mutex pair       %10.1f ns/op   (yardstick, %llu pairs)\n", mutex_ns,
              static_cast<unsigned long long>(sink.load()));
  std::printf("  ratio lane/mutex      %10.1f x\n", lane_ns / mutex_ns);
  std::printf("  lane wait p50 %.1f us, p99 %.1f us, max %.1f us\n", quil::bench::pct(all, 0.5),
              quil::bench::pct(all, 0.99), quil::bench::pct(all, 1.0));
  return failures.load() == 0 ? 0 : 1;
}
