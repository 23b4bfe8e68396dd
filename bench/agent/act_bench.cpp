// The act runner's picture work beside its yardstick: the strong change mask and the blob pass over
// two frames of 2560x1440 and over two 192x108 thumbnails, each against one pass of absolute
// differences over the same two pictures (goal: at most 5 times that pass). Then the runner's own
// cost per action of a 50-action batch on a scripted screen whose waits run on a test clock, so the
// wall time measured is the runner's work alone (the scripted waits are printed beside it).
//
// Usage: act_bench [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quil/agent/act.h"
#include "quil/base/clock.h"

namespace {

using clk = std::chrono::steady_clock;
using quil::agent::Thumbnail;

double us_since(clk::time_point t) { return std::chrono::duration<double, std::micro>(clk::now() - t).count(); }

// A textured screen, and the same screen after a window opened, a caret blinked and a video moved.
std::pair<Thumbnail, Thumbnail> frames(uint32_t w, uint32_t h) {
  std::mt19937 rng(7);
  Thumbnail a{std::vector<uint8_t>(size_t(w) * h), w, h};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) a.grey[size_t(y) * w + x] = uint8_t(100 + ((x / 7 + y / 5) % 3) * 20);
  Thumbnail b = a;
  auto rect = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, bool noise) {
    for (uint32_t y = y0 * h / 1440; y < y1 * h / 1440; ++y)
      for (uint32_t x = x0 * w / 2560; x < x1 * w / 2560; ++x) b.grey[size_t(y) * w + x] = noise ? uint8_t(rng()) : 240;
  };
  rect(600, 400, 1400, 1000, false);   // a dialog
  rect(2000, 100, 2400, 330, true);    // a video
  rect(300, 1200, 302, 1230, false);   // a caret
  return {std::move(a), std::move(b)};
}

uint64_t sink = 0;

uint64_t abs_diff_pass(const Thumbnail& a, const Thumbnail& b) {
  uint64_t sum = 0;
  const uint8_t* p = a.grey.data();
  const uint8_t* q = b.grey.data();
  for (size_t i = 0; i < a.grey.size(); ++i) sum += uint64_t(std::abs(int(p[i]) - int(q[i])));
  return sum;
}

template <class F>
double best_us(int rounds, F&& f) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    const auto t = clk::now();
    f();
    best = std::min(best, us_since(t));
  }
  return best;
}

void pictures(const char* label, uint32_t w, uint32_t h, int rounds, int inner) {
  // Named references, not a structured binding: clang 14 does not let a lambda capture a binding.
  auto both = frames(w, h);
  Thumbnail& a = both.first;
  Thumbnail& b = both.second;
  const double yard = best_us(rounds, [&] {
                        for (int i = 0; i < inner; ++i) sink += abs_diff_pass(a, b);
                      }) / inner;
  const double strong = best_us(rounds, [&] {
                          for (int i = 0; i < inner; ++i) sink += quil::agent::act_strong_change_mask(a, b)->size();
                        }) / inner;
  size_t blobs = 0;
  const double blob = best_us(rounds, [&] {
                        for (int i = 0; i < inner; ++i) blobs = quil::agent::act_change_blobs(a, b, nullptr)->size();
                      }) / inner;
  std::printf("%-10s yardstick (abs diff pass) %9.1f us | strong mask %9.1f us (%.2fx) | blobs %9.1f us (%.2fx, %zu "
              "blobs)\n",
              label, yard, strong, strong / yard, blob, blob / yard, blobs);
}

// A still screen whose host confirms input 30 ms after it was sent, on the test clock.
struct StillHost final : quil::agent::AgentHost {
  quil::TestClock& clock;
  Thumbnail thumb;
  uint32_t sent = 0;
  std::vector<uint64_t> sent_at;
  explicit StillHost(quil::TestClock& c) : clock(c), thumb(frames(192, 108).first) {}
  void send_control(const std::string&, const std::string&, const std::string&) override {}
  void set_agent_marks(const std::string&, bool, bool) override {}
  void set_view_state(const std::string&, uint8_t) override {}
  std::optional<quil::agent::Picture> screenshot(const std::string&, std::optional<quil::agent::Region>, uint32_t,
                                                 bool, uint8_t) override {
    return quil::agent::Picture{{0xFF, 0xD8}, "image/jpeg", 2560, 1440, 1366, 768};
  }
  std::optional<Thumbnail> frame_thumbnail(const std::string&, uint32_t) override { return thumb; }
  bool busy(const std::string&) override { return false; }
  std::optional<std::string> peer_text(const std::string&) override { return std::nullopt; }
  std::optional<uint64_t> frame_counters(const std::string&) override { return clock.mono_us() / 20000; }
  quil::agent::InputAnswer send_input(const std::string&, const quil::agent::InputEvent&) override {
    ++sent;
    sent_at.push_back(clock.mono_us());
    return quil::agent::InputAnswer::accepted;
  }
  std::optional<uint32_t> last_frame(const std::string&) override { return sent; }
  std::optional<uint32_t> frame_mark(const std::string&) override {
    uint32_t n = 0;
    for (uint64_t t : sent_at) n += t + 30000 <= clock.mono_us();
    return n;
  }
  std::optional<quil::agent::RemoteClipboardState> view_status(const std::string&) override {
    return quil::agent::RemoteClipboardState{};
  }
};

void runner(int rounds) {
  using namespace quil::agent;
  quil::TestClock clock;
  quil::ScopedClock scoped(clock);
  auto host = std::make_shared<StillHost>(clock);
  SessionRegistry registry(host, nullptr);
  auto s = registry.create(SessionInit{"s1", "pc", "Office", "windows", "bench", "/bench", 1});
  s->act.geometry = PictureGeometry{2560, 1440, 1366, 768};
  std::string actions = "[";
  for (int i = 0; i < 50; ++i) actions += std::string(i ? "," : "") + "{\"action\":\"mouse_move\",\"coordinate\":[" +
                                          std::to_string(i * 20) + ",300]}";
  auto args = act_args_parse(*quil::json::parse("{\"session\":\"s1\",\"actions\":" + actions + "]}"));
  double best = 1e18, virtual_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    ActContext ctx{*host, *s, s->act, nullptr, SettleLimits{}, [&](uint64_t us) { clock.advance_us(us); }};
    const uint64_t v0 = clock.mono_us();
    const auto t = clk::now();
    auto result = act_run_actions(*args, ctx);
    best = std::min(best, us_since(t));
    virtual_ms = double(clock.mono_us() - v0) / 1000;
    if (result.find("isError")->as_bool()) std::printf("the batch failed: %s\n", quil::json::compact_text(result).c_str());
    host->sent_at.clear();
    host->sent = 0;
    clock.advance_us(10'000'000);  // the bucket refills between rounds
  }
  std::printf("runner     50 mouse_move actions: %.1f us wall per action (the scripted waits: %.1f ms per action, "
              "on the test clock)\n",
              best / 50, virtual_ms / 50);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  pictures("2560x1440", 2560, 1440, rounds, 3);
  pictures("192x108", 192, 108, rounds, 300);
  runner(rounds);
  std::printf("(goal: strong mask and blobs at most 5x the yardstick)\n");
  return sink == 42 ? 1 : 0;
}
