// An address-book reply with a 16 MiB sealed blob, read from its text into a BookBody, against the
// yardstick of the same run: libsodium decoding the blob's base64 text alone into a buffer of the
// right size. Both report the peak of heap bytes in use above what was in use when they started;
// the reply text itself is made before and is not counted.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "quil/base/base64.h"
#include "quil/records/account/book.h"

namespace {

std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void note_alloc(void* p) {
  const size_t n = malloc_usable_size(p);
  const size_t now = g_in_use.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

constexpr size_t kBlob = size_t{16} << 20;

const std::string& reply_text() {
  static const std::string text = [] {
    std::vector<uint8_t> blob(kBlob);
    std::mt19937_64 rng(5);
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    return quil::account::book_body_write(42, blob);
  }();
  return text;
}

// The base64 text inside the reply.
std::string_view blob_text() {
  const std::string& t = reply_text();
  const size_t start = t.find("\"blob\":\"") + 8;
  return std::string_view(t).substr(start, t.size() - start - 2);
}

void report_peak(benchmark::State& state, size_t base) {
  state.counters["peak_heap_MiB"] = static_cast<double>(g_peak.load() - base) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply_text().size()));
}

void BM_BookBodyFromText(benchmark::State& state) {
  const std::string& text = reply_text();
  const size_t base = g_in_use.load();
  g_peak = base;
  for (auto _ : state) {
    auto body = quil::account::book_body_from_json(text);
    if (!body || body->blob.size() != kBlob) state.SkipWithError("the reply did not read");
    benchmark::DoNotOptimize(body);
  }
  report_peak(state, base);
}

void BM_YardstickSodiumBase64(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const std::string_view b64 = blob_text();
  const size_t base = g_in_use.load();
  g_peak = base;
  for (auto _ : state) {
    std::vector<uint8_t> out(b64.size() / 4 * 3);
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != kBlob)
      state.SkipWithError("the yardstick did not decode");
    benchmark::DoNotOptimize(out);
  }
  report_peak(state, base);
}

BENCHMARK(BM_BookBodyFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YardstickSodiumBase64)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
