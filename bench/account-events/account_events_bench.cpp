// A 4 MiB event stream (book, devices and live blocks with keep-alive comments, CR LF line ends in a
// quarter of the blocks) decoded and parsed as it arrives in 16-byte pieces, beside the same bytes in
// one piece. The one-piece run is the yardstick: the ratio of the two is what to read.
// The same for a block that never ends (1 MiB, the most a connection keeps, with and without one lone
// carriage return near its start): in pieces it must cost about what it costs whole, not a search of
// everything pending at every piece.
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

// One block of "data: xxxx..." up to the pending limit, never ended; `lone_cr` puts one carriage
// return that no line feed follows near its start.
const std::string& endless(bool lone_cr) {
  static const std::string plain = "data: " + std::string(quil::account::kEventsPendingMax - 6, 'x');
  static const std::string with_cr = [] {
    std::string s = plain;
    s[8] = '\r';
    return s;
  }();
  return lone_cr ? with_cr : plain;
}

void parse_in_pieces(benchmark::State& state, const std::string& s, size_t piece) {
  size_t events = 0;
  for (auto _ : state) {
    quil::account::EventsPending pending;
    for (size_t i = 0; i < s.size(); i += piece) {
      quil::account::events_append_piece(pending, std::string_view(s).substr(i, piece));
      events += quil::account::events_parse_sse(pending).size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_EventsWhole(benchmark::State& state) { parse_in_pieces(state, stream(), stream().size()); }
void BM_EventsPieces16(benchmark::State& state) { parse_in_pieces(state, stream(), 16); }
void BM_EndlessBlockWhole(benchmark::State& state) { parse_in_pieces(state, endless(false), endless(false).size()); }
void BM_EndlessBlockPieces16(benchmark::State& state) { parse_in_pieces(state, endless(false), 16); }
void BM_EndlessBlockLoneCrPieces16(benchmark::State& state) { parse_in_pieces(state, endless(true), 16); }

BENCHMARK(BM_EventsWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsPieces16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessBlockWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessBlockPieces16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessBlockLoneCrPieces16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
