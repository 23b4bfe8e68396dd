// JSON codec throughput on the two loads that matter most: a large store file (50,000 blocked
// viewers, read straight from text into records) and a stream of host-pipe lines (100,000 mixed
// lines, each parsed into a value and written back). The data is generated here.
#include <benchmark/benchmark.h>

#include <random>

#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "quil/records/host/store_records.h"

#ifdef QUIL_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace json = quil::json;
using quil::host::Block;

namespace {

std::string hex_of(std::mt19937_64& rng, size_t bytes) {
  std::vector<uint8_t> b(bytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return quil::hex_encode(b);
}

const std::vector<Block>& blocks() {
  static const std::vector<Block> list = [] {
    std::mt19937_64 rng(7);
    std::vector<Block> v;
    for (int i = 0; i < 50000; ++i) {
      Block b;
      b.id = "blk-" + std::to_string(i);
      b.key = hex_of(rng, 32);
      b.viewer_pk = hex_of(rng, 32);
      if (i % 3) b.account = "acct-" + std::to_string(rng() % 1000);
      b.device = i % 5 ? "Desktop \"office\" " + std::to_string(i) : "Ноутбук\tкухня";
      b.since = "2026-01-0" + std::to_string(1 + i % 9) + "T12:00:00Z";
      b.reported = i % 2;
      v.push_back(std::move(b));
    }
    return v;
  }();
  return list;
}

const std::string& blocks_text() {
  static const std::string text = json::to_text(blocks());
  return text;
}

// Status and incoming events, commands and assistance lines, as the host pipe carries them.
const std::vector<std::string>& pipe_lines() {
  static const std::vector<std::string> lines = [] {
    std::mt19937_64 rng(11);
    std::vector<std::string> v;
    for (int i = 0; i < 100000; ++i) {
      json::Value line = json::Object{};
      switch (i % 4) {
        case 0: {
          line.set("t", "status");
          line.set("accept_requests", i % 2 == 0);
          line.set("id", std::to_string(100000000 + i));
          line.set("rtt_ms", 12.5 + i % 40);
          json::Value returning = json::Array{};
          for (int k = 0; k < 3; ++k) {
            json::Value r = json::Object{};
            r.set("id", "pair-" + std::to_string(k));
            r.set("name", "Viewer " + std::to_string(k));
            r.set("since", "2026-02-03T04:05:06Z");
            returning.push(std::move(r));
          }
          line.set("returning", std::move(returning));
          break;
        }
        case 1: {
          line.set("t", "incoming");
          line.set("req", "win-" + hex_of(rng, 8) + "-" + std::to_string(i));
          line.set("viewer_pk", hex_of(rng, 32));
          line.set("at_ms", uint64_t{1767225600000} + static_cast<uint64_t>(i));
          line.set("name", "Гость \"" + std::to_string(i) + "\"\n");
          break;
        }
        case 2: {
          line.set("t", "set_blocked");
          line.set("command_id", static_cast<uint64_t>(i));
          line.set("connection_generation", 3);
          json::Value keys = json::Array{};
          for (int k = 0; k < 4; ++k) keys.push(hex_of(rng, 32));
          line.set("keys", std::move(keys));
          break;
        }
        default: {
          line.set("t", "assistance_answer");
          line.set("command_id", static_cast<uint64_t>(i));
          std::vector<uint8_t> msg(96);
          for (auto& x : msg) x = static_cast<uint8_t>(rng());
          line.set("message", quil::base64_encode(msg));
          json::Value key = json::Array{};
          for (int k = 0; k < 32; ++k) key.push(static_cast<uint64_t>(rng() & 255));
          line.set("host_key", std::move(key));
          line.set("offset", -static_cast<int64_t>(i));
        }
      }
      v.push_back(json::compact_text(line));
    }
    return v;
  }();
  return lines;
}

size_t pipe_bytes() {
  size_t n = 0;
  for (const auto& l : pipe_lines()) n += l.size() + 1;
  return n;
}

void BM_BlockList_ReadRecords(benchmark::State& state) {
  const std::string& text = blocks_text();
  for (auto _ : state) {
    auto r = quil::host::block_records_from_json_text(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BlockList_WriteRecords(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = json::to_text(blocks());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks_text().size()));
}

void BM_BlockList_ParseValue(benchmark::State& state) {
  const std::string& text = blocks_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PipeLines_Parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : pipe_lines()) {
      auto v = quil::host::worker_json_parse_value(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pipe_bytes()));
}

void BM_PipeLines_Write(benchmark::State& state) {
  std::vector<json::Value> values;
  for (const auto& l : pipe_lines()) values.push_back(*json::parse(l));
  for (auto _ : state) {
    for (const auto& v : values) {
      std::string s = json::compact_text(v);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pipe_bytes()));
}

#ifdef QUIL_BENCH_NLOHMANN
void BM_BlockList_NlohmannParse(benchmark::State& state) {
  const std::string& text = blocks_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PipeLines_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : pipe_lines()) {
      auto v = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pipe_bytes()));
}
BENCHMARK(BM_BlockList_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeLines_NlohmannParse)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_BlockList_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockList_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockList_ParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeLines_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeLines_Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
