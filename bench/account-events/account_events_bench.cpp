// A 4 MiB event stream (book, devices and live blocks with keep-alive comments, CR LF line ends in a
// quarter of the blocks) decoded and parsed as it arrives in 16-byte pieces, beside the same bytes in
// one piece. The one-piece run is the yardstick: the ratio of the two is what to read.
#include <benchmark/benchmark.h>

#include <string>

#include "quil/account/events.h"

namespace {

const std::string& stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < (size_t{4} << 20); ++i) {
      switch (i % 4) {
        case 0: out += "event: book\ndata: {\"version\":" + std::to_string(i) + "}\n\n"; break;
        case 1: out += ": keep-alive\n\nevent: devices\ndata:\n\n"; break;
        case 2: out += "event: live\r\ndata: {}\r\n\r\n"; break;
        default: out += "id: " + std::to_string(i) + "\nevent: book\ndata: {\"version\":\ndata: 7}\n\n"; break;
      }
    }
    return out;
  }();
  return s;
}

void parse_in_pieces(benchmark::State& state, size_t piece) {
  const std::string& s = stream();
  size_t events = 0;
  for (auto _ : state) {
    std::string pending;
    for (size_t i = 0; i < s.size(); i += piece) {
      quil::account::events_append_piece(pending, std::string_view(s).substr(i, piece));
      events += quil::account::events_parse_sse(pending).size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_EventsWhole(benchmark::State& state) { parse_in_pieces(state, stream().size()); }
void BM_EventsPieces16(benchmark::State& state) { parse_in_pieces(state, 16); }

BENCHMARK(BM_EventsWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsPieces16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
