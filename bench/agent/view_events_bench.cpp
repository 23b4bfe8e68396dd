// Reports only. View events at 2,000 a second (20 of them transfer progress, the rest size and
// front reports) queued from a producer thread and applied on the events thread to a registry
// with one session, the transfer sink keeping 10,000 finished transfers; the yardstick is the same
// events through the same queue with an apply that does nothing. Goal: no overflow, and the
// per-event apply at most 20 times the yardstick.
//
//   view_events_bench [seconds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quil/agent/engine.h"

using namespace quil;
using namespace quil::agent;
using Clock = std::chrono::steady_clock;

namespace {

struct NoViews final : SessionViews, SessionEvents {
  void send_control(const std::string&, const std::string&, const std::string&) override {}
  void set_agent_marks(const std::string&, bool, bool) override {}
  void set_view_state(const std::string&, uint8_t) override {}
  void session_state(const std::string&, const std::optional<std::string>&, const std::string&) override {}
  void close_tab(const std::string&) override {}
};

struct Result {
  std::vector<double> apply_ns;
  size_t dropped = 0;
};

Result run(double seconds, bool apply) {
  auto views = std::make_shared<NoViews>();
  SessionRegistry reg(views, views);
  reg.add(reg.create(SessionInit{"s", "pc", "Office", "linux", "bench", "/b", 1, false, true}));
  std::map<uint64_t, json::Value> transfers;  // 10,000 finished ones kept, as a long session would
  for (uint64_t i = 0; i < 10'000; ++i) transfers[i] = json::Value("done");
  ViewReplies replies;
  replies.transfer = [&](const std::string&, json::Value v) {
    const auto* n = v.find("send");
    if (n && n->is_u64()) transfers[n->as_u64() % 10'020 + 10'000] = std::move(v);
  };
  ViewEventQueue queue;
  Result r;
  std::thread worker([&] {
    while (auto e = queue.pop_wait()) {
      const auto t0 = Clock::now();
      if (apply) view_worker_round(reg, queue, replies, *e);
      r.apply_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  });
  const size_t total = static_cast<size_t>(seconds * 2000);
  const auto start = Clock::now();
  for (size_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 500));
    std::string word, text;
    if (i % 100 == 0) {
      word = "transfer";
      text = R"({"send":)" + std::to_string(i / 100) + R"(,"state":"run","got":1000,"total":4000,"path":"/tmp/x"})";
    } else if (i % 2 == 0) {
      word = "size";
      text = "1920x1080";
    } else {
      word = "front";
      text = "Editor\tnotes.txt - Editor";
    }
    mcp_queue_view_event(queue, reg, "s", std::move(word), std::move(text));
  }
  while (queue.size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  queue.close();
  worker.join();
  r.dropped = total - r.apply_ns.size() + queue.take_overflow().size();
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const Result base = run(seconds, false);
  const Result real = run(seconds, true);
  const double y = median(base.apply_ns), a = median(real.apply_ns);
  std::printf("view events: %zu applied at 2000/s, %zu dropped; apply median %.0f ns\n", real.apply_ns.size(),
              real.dropped, a);
  std::printf("yardstick (same queue, no-op apply): median %.0f ns; ratio %.1fx (goal <= 20x, no overflow)\n", y,
              y > 0 ? a / y : 0.0);
  return 0;
}
