// Reports only. Engine transfer reports applied to the agent transfer table holding 10,000 finished
// transfers (uploads and downloads of several sessions) beside the yardstick: the same reports
// applied to a table that holds only the two running transfers they are about. A third of the
// reports match an upload by its offer, a third a download by its save number, a third nobody (and
// are dropped). Goal: the per-report time with the full table at most 2 times the yardstick.
//
//   transfer_table_bench [reports=300000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quil/agent/files.h"

using namespace quil;
using namespace quil::agent;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<json::Value> make_reports(size_t n) {
  std::vector<json::Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    json::Value r = json::Object{};
    switch (i % 3) {
      case 0: r.set("send", json::Value(uint64_t(900'001))); break;
      case 1: r.set("save", json::Value(uint64_t(900'002))); break;
      default: r.set("send", json::Value(uint64_t(123'456'789))); break;
    }
    r.set("state", json::Value("run"));
    r.set("got", json::Value(uint64_t(i)));
    r.set("total", json::Value(uint64_t(n)));
    out.push_back(std::move(r));
  }
  return out;
}

void add_live(AgentTransfers& t) {
  t.create("s-live", true, 900'001, std::nullopt, TransferState::in_progress, std::nullopt, 1);
  t.create("s-live", false, 77, 900'002u, TransferState::in_progress, std::filesystem::path("/nonexistent"), 1);
}

double ns_per_report(AgentTransfers& t, const std::vector<json::Value>& reports) {
  const auto start = Clock::now();
  for (const auto& r : reports) t.event("s-live", r);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(reports.size());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 300'000;
  const auto reports = make_reports(n);

  AgentTransfers full([](const std::filesystem::path&) { return tl::expected<void, std::string>{}; });
  for (uint32_t i = 0; i < 10'000; ++i) {
    const std::string session = "s-" + std::to_string(i % 3);
    if (i % 2)
      full.create(session, true, i, std::nullopt, TransferState::done, std::nullopt, 1);
    else
      full.create("s-live", false, i, i, TransferState::done, std::nullopt, 1);
  }
  add_live(full);
  AgentTransfers empty([](const std::filesystem::path&) { return tl::expected<void, std::string>{}; });
  add_live(empty);

  // Warm both, then take the best of three rounds each.
  ns_per_report(full, reports);
  ns_per_report(empty, reports);
  double with_full = 1e18, yardstick = 1e18;
  for (int round = 0; round < 3; ++round) {
    with_full = std::min(with_full, ns_per_report(full, reports));
    yardstick = std::min(yardstick, ns_per_report(empty, reports));
  }
  std::printf("transfer reports: %zu per round, best of 3\n", n);
  std::printf("  10,000 finished transfers in the table: %8.1f ns per report\n", with_full);
  std::printf("  yardstick, only the 2 running ones:     %8.1f ns per report\n", yardstick);
  std::printf("  ratio %.2f (goal <= 2.00)\n", with_full / yardstick);
  return 0;
}
