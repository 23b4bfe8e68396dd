// Reports figures only; never pass or fail.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quil/base/json.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"
#include "quil/platform/local_socket.h"

namespace {

using namespace quil;
using namespace quil::host;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us, p99_us;
};

Figures figures(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

RequestEntry request(uint64_t id) {
  RequestEntry e{};
  e.request_id = id;
  e.confirmed_us = clock_now_us();
  e.deadline_us = e.confirmed_us + 60'000'000;
  std::snprintf(e.info.fingerprint, sizeof e.info.fingerprint, "f%03llu-abcd", static_cast<unsigned long long>(id % 1000));
  std::snprintf(e.info.viewer_name, sizeof e.info.viewer_name, "viewer %llu", static_cast<unsigned long long>(id));
  std::snprintf(e.info.code, sizeof e.info.code, "123456");
  e.info.extra_len = 64;
  return e;
}

}  // namespace

int main() {
  std::string t = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").native();
  const std::filesystem::path root = ::mkdtemp(t.data());
  ::setenv("QUIL_PROGRAMDATA", root.c_str(), 1);
  main_log_tap([](const std::string&) {});
  ::dup2(::open("/dev/null", O_WRONLY), 2);  // the engine printer's lines are not figures

  auto pair = local::LocalStream::pair();
  local::LocalStream server = std::move(pair->first), app = std::move(pair->second);
  static Outbox outbox;
  WorkerConfig c;
  c.state_folder = root;
  for (int i = 0; i < 80; ++i) {
    char secret[65];
    std::snprintf(secret, sizeof secret, "%064x", i + 1);
    c.pairs.push_back(Pair{"p-" + std::to_string(i), "k" + std::to_string(i), std::string(64, 'a'), secret,
                           "name " + std::to_string(i), "device", "2026-01-02T03:04:05Z"});
  }
  WorkerState& w = worker_state_build(std::move(c), outbox);
  outbox.attach(&server);
  std::thread writer([] { outbox.writer_run(); });
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      auto n = app.read_some(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });

  for (uint64_t id = 1; id <= 3; ++id) {
    RequestEntry e = request(id);
    bridge_incoming_event(&w, &e);
  }
  std::recursive_mutex engine_lock;  // the engine calls its callbacks with its own lock held
  const int rounds = 20'000;
  // Each round a fourth request arrives (timed) and leaves again (untimed), so three stay queued.
  std::vector<double> approve_us, write_us;
  approve_us.reserve(rounds);
  write_us.reserve(rounds);
  uint64_t next = 4;
  for (int i = 0; i < rounds; ++i, ++next) {
    RequestEntry e = request(next);
    auto t0 = Clock::now();
    {
      std::lock_guard g(engine_lock);
      bridge_incoming_event(&w, &e);
    }
    approve_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    bridge_incoming_gone(&w, next, KVX_OUTCOME_TIMED_OUT);
  }
  // The yardstick: one compact write of the status as a value (its arrays as values too), the
  // same work as when the goal was set, so that keeping parts of the status written does not
  // shrink the yardstick along with the callback.
  const json::Value status = bridge_status_event(w);
  size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    bytes += json::compact_text(status).size();
    write_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // What the callback pays for its status: the text written from the state as it is sent.
  std::vector<double> status_us;
  status_us.reserve(rounds);
  size_t sent_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    sent_bytes = bridge_status_text(w).size();
    status_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const Figures approve = figures(approve_us), write = figures(write_us), sent = figures(status_us);
  std::printf("approve callback, 3 queued + 80 pairs: p50 %.1f us, p99 %.1f us\n", approve.p50_us, approve.p99_us);
  std::printf("yardstick, one compact write of the status as a value (%zu bytes): p50 %.1f us, p99 %.1f us\n",
              bytes / rounds, write.p50_us, write.p99_us);
  std::printf("part of it, the status text written from the state (%zu bytes): p50 %.1f us, p99 %.1f us\n",
              sent_bytes, sent.p50_us, sent.p99_us);
  std::printf("ratio p50 %.2f, p99 %.2f (goal: p99 <= 3)\n", approve.p50_us / write.p50_us,
              approve.p99_us / write.p99_us);
  std::printf("ratio to the status text as sent: p50 %.2f, p99 %.2f\n", approve.p50_us / sent.p50_us,
              approve.p99_us / sent.p99_us);
  outbox.close();
  writer.join();
  server.shutdown();
  reader.join();
  std::filesystem::remove_all(root);
  return 0;
}
