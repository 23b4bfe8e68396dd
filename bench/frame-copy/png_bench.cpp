// A 1080p capture to PNG as view_capture_region makes it from a frame copy (NV12 to BGRA, the
// equal-size resize, the PNG encoder) beside the yardstick: a bare libpng encode of the same BGRA
// pixels with the same settings. Goal: at most 1.3 times the yardstick.
//
// The picture is screen-like: flat panels, window frames and lines of small glyph-like marks, so the
// encoder sees what it sees on a desktop (noise would measure zlib alone).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <random>
#include <vector>

#include "frame_pictures.h"
#include "quil/media/colour.h"

namespace {

constexpr int W = 1920, H = 1080;

std::vector<uint8_t> screen_bgra() {
  std::vector<uint8_t> p(size_t(W) * H * 4, 0);
  std::mt19937 rng(7);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* o = &p[(size_t(y) * W + x) * 4];
      const bool panel = x > 200 && x < 1500 && y > 100 && y < 900;
      const uint8_t base = panel ? 245 : uint8_t(60 + y / 20);
      o[0] = o[1] = o[2] = base;
      o[3] = 255;
      if (panel && (y % 22) < 12 && (x % 9) < 6 && (rng() & 3) != 0) o[0] = o[1] = o[2] = 30;  // text-like marks
      if (x == 200 || x == 1500 || y == 100 || y == 900) o[0] = 200, o[1] = 120, o[2] = 40;
    }
  return p;
}

std::vector<uint8_t> screen_nv12() {
  auto bgra = screen_bgra();
  std::vector<uint8_t> nv12(quil::media::nv12_size(W, H));
  quil::media::cpu_bgra_to_nv12(nullptr, bgra.data(), W, H, nv12.data(), W, H);
  return nv12;
}

// The yardstick: libpng alone, the same settings as the engine's encoder (24-bit BGR, level 3).
size_t bare_png(const uint8_t* bgra, std::vector<uint8_t>& out) {
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_set_bgr(png);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < H; ++y) png_write_row(png, const_cast<uint8_t*>(bgra + size_t(y) * W * 4));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

void BarePngYardstick(benchmark::State& st) {
  auto bgra = screen_bgra();
  std::vector<uint8_t> out;
  for (auto _ : st) benchmark::DoNotOptimize(bare_png(bgra.data(), out));
  st.counters["bytes"] = double(out.size());
}
BENCHMARK(BarePngYardstick)->Unit(benchmark::kMillisecond);

void CaptureToPng(benchmark::State& st) {
  const auto nv12 = screen_nv12();
  std::vector<uint8_t> bgra(size_t(W) * H * 4), sized(size_t(W) * H * 4), buf(16 << 20);
  size_t n = 0;
  for (auto _ : st) {
    kvx::viewer::img_nv12_to_bgra(nv12.data(), W, H, bgra.data());
    kvx::viewer::img_resize_bgra(bgra.data(), W, H, size_t(W) * 4, sized.data(), W, H);
    n = kvx::viewer::img_encode(sized.data(), W, H, 0, buf.data(), buf.size());
    benchmark::DoNotOptimize(n);
  }
  st.counters["bytes"] = double(n);
}
BENCHMARK(CaptureToPng)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
