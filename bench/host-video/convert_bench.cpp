// The per-pixel loops of the video path at 1080p: BGRA to NV12 (whole and a typing-sized region),
// NV12 back to BGRA as the viewer does, NV12's chroma split for I420, and the area-averaging resampler
// to 720p. The yardstick beside them is a plain copy of the same picture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "quil/media/colour.h"

using namespace quil::media;

namespace {

constexpr int W = 1920, H = 1080;

std::vector<uint8_t> picture() {
  std::vector<uint8_t> p(size_t(W) * H * 4);
  std::mt19937 rng(1);
  for (auto& b : p) b = uint8_t(rng());
  return p;
}

void CopyYardstick(benchmark::State& st) {
  auto in = picture();
  std::vector<uint8_t> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(CopyYardstick)->Unit(benchmark::kMillisecond);

void BgraToNv12(benchmark::State& st) {
  auto in = picture();
  std::vector<uint8_t> out(nv12_size(W, H));
  for (auto _ : st) {
    cpu_bgra_to_nv12(nullptr, in.data(), W, H, out.data(), W, H);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BgraToNv12)->Unit(benchmark::kMillisecond);

void BgraToNv12Region(benchmark::State& st) {
  auto in = picture();
  std::vector<uint8_t> out(nv12_size(W, H));
  for (auto _ : st) {
    bgra_to_nv12_region(in.data(), size_t(W) * 4, W, H, out.data(), 600, 400, 1080, 720);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BgraToNv12Region)->Unit(benchmark::kMillisecond);

// The viewer's way back: NV12 to BGRA for the window.
void Nv12ToBgra(benchmark::State& st) {
  std::vector<uint8_t> nv12(nv12_size(W, H));
  std::mt19937 rng(2);
  for (auto& b : nv12) b = uint8_t(rng());
  std::vector<uint8_t> out(size_t(W) * H * 4);
  for (auto _ : st) {
    nv12_to_bgra(nv12.data(), nv12.data() + size_t(W) * H, W, W, H, out.data(), size_t(W) * 4);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(Nv12ToBgra)->Unit(benchmark::kMillisecond);

void Nv12ChromaSplit(benchmark::State& st) {
  std::vector<uint8_t> uv(size_t(W) * H / 2, 7), u(size_t(W) * H / 4), v(size_t(W) * H / 4);
  for (auto _ : st) {
    nv12_uv_split(uv.data(), W, H, u.data(), v.data());
    benchmark::DoNotOptimize(u.data());
  }
}
BENCHMARK(Nv12ChromaSplit)->Unit(benchmark::kMillisecond);

void ScaleTo720p(benchmark::State& st) {
  auto in = picture();
  ConvertBuffers bufs;
  std::vector<uint8_t> out(nv12_size(1280, 720));
  for (auto _ : st) {
    cpu_bgra_to_nv12(&bufs, in.data(), W, H, out.data(), 1280, 720);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ScaleTo720p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
