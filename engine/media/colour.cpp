#include "quil/media/colour.h"

#include <algorithm>
#include <cstring>

namespace quil::media {

namespace {

// BT.601 studio range, 8-bit fixed point.
inline uint8_t luma(int b, int g, int r) { return uint8_t(((25 * b + 66 * r + 129 * g + 128) >> 8) + 16); }

// One pair of rows: Y for both rows, the chroma of each 2 x 2 block. `r1` may equal `r0` (odd height).
void row_pair(const uint8_t* __restrict r0, const uint8_t* __restrict r1, int w, uint8_t* __restrict y0,
              uint8_t* __restrict y1, uint8_t* __restrict uv, bool second_row) {
  for (int x = 0; x < w; ++x) y0[x] = luma(r0[4 * x], r0[4 * x + 1], r0[4 * x + 2]);
  if (second_row)
    for (int x = 0; x < w; ++x) y1[x] = luma(r1[4 * x], r1[4 * x + 1], r1[4 * x + 2]);
  const int pairs = w / 2;
  for (int i = 0; i < pairs; ++i) {
    const int a = 8 * i;
    const int b = (r0[a] + r0[a + 4] + r1[a] + r1[a + 4] + 2) >> 2;
    const int g = (r0[a + 1] + r0[a + 5] + r1[a + 1] + r1[a + 5] + 2) >> 2;
    const int r = (r0[a + 2] + r0[a + 6] + r1[a + 2] + r1[a + 6] + 2) >> 2;
    uv[2 * i] = uint8_t(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    uv[2 * i + 1] = uint8_t(((112 * r - 18 * b - 94 * g + 128) >> 8) + 128);
  }
  if (w % 2 != 0) {  // the last column pairs with itself
    const int a = 4 * (w - 1);
    const int b = (2 * r0[a] + 2 * r1[a] + 2) >> 2;
    const int g = (2 * r0[a + 1] + 2 * r1[a + 1] + 2) >> 2;
    const int r = (2 * r0[a + 2] + 2 * r1[a + 2] + 2) >> 2;
    uv[2 * pairs] = uint8_t(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    uv[2 * pairs + 1] = uint8_t(((112 * r - 18 * b - 94 * g + 128) >> 8) + 128);
  }
}

}  // namespace

void bgra_to_nv12_plain(const uint8_t* bgra, size_t pitch, int w, int h, uint8_t* nv12) {
  const size_t uv_pitch = size_t((w + 1) / 2) * 2;
  uint8_t* uv = nv12 + size_t(w) * size_t(h);
  for (int y = 0; y < h; y += 2) {
    const bool two = y + 1 < h;
    const uint8_t* r0 = bgra + size_t(y) * pitch;
    const uint8_t* r1 = two ? r0 + pitch : r0;
    row_pair(r0, r1, w, nv12 + size_t(y) * w, nv12 + size_t(y + (two ? 1 : 0)) * w, uv + size_t(y / 2) * uv_pitch,
             two);
  }
}

void bgra_to_nv12_region(const uint8_t* bgra, size_t pitch, int w, int h, uint8_t* nv12, int x0, int y0, int x1,
                         int y1) {
  x0 = std::max(x0, 0) & ~1;
  y0 = std::max(y0, 0) & ~1;
  x1 = std::min(x1 + (x1 & 1), w);
  y1 = std::min(y1 + (y1 & 1), h);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t uv_pitch = size_t((w + 1) / 2) * 2;
  uint8_t* uv = nv12 + size_t(w) * size_t(h);
  for (int y = y0; y < y1; y += 2) {
    const bool two = y + 1 < h;
    const uint8_t* r0 = bgra + size_t(y) * pitch + size_t(x0) * 4;
    const uint8_t* r1 = two ? r0 + pitch : r0;
    row_pair(r0, r1, x1 - x0, nv12 + size_t(y) * w + x0, nv12 + size_t(y + (two ? 1 : 0)) * w + x0,
             uv + size_t(y / 2) * uv_pitch + x0, two);
  }
}

void cpu_bgra_to_nv12(ConvertBuffers* bufs, const uint8_t* bgra, int w, int h, uint8_t* nv12, int ow, int oh,
                      int* written_w, int* written_h) {
  if (bgra == nullptr || nv12 == nullptr || w < 1 || h < 1 || ow < 1 || oh < 1) return;
  ow = std::min(ow, w);
  oh = std::min(oh, h);
  if (written_w) *written_w = ow;
  if (written_h) *written_h = oh;
  if ((ow == w && oh == h) || bufs == nullptr) {
    bgra_to_nv12_plain(bgra, size_t(w) * 4, std::min(ow, w), std::min(oh, h), nv12);
    return;
  }
  ConvertBuffers& b = *bufs;
  if (b.taps_sw != w || b.taps_sh != h || b.taps_ow != ow || b.taps_oh != oh) {
    b.h_taps.assign(size_t(ow), ResampleTap{});
    b.v_taps.assign(size_t(oh), ResampleTap{});
    cap_resample_weights(w, ow, b.h_taps.data());
    cap_resample_weights(h, oh, b.v_taps.data());
    b.taps_sw = w, b.taps_sh = h, b.taps_ow = ow, b.taps_oh = oh;
  }
  const size_t scaled = size_t(ow) * size_t(oh) * 4;
  const size_t tmp = size_t(ow) * size_t(h) * 4;
  if (b.scaled.size() < scaled) b.scaled.resize(scaled);
  if (b.tmp.size() < tmp) b.tmp.resize(tmp);
  cap_resample_bgra(bgra, w, h, w * 4, b.scaled.data(), ow, oh, b.tmp.data(), b.h_taps.data(), b.v_taps.data());
  bgra_to_nv12_plain(b.scaled.data(), size_t(ow) * 4, ow, oh, nv12);
}

void nv12_uv_split(const uint8_t* __restrict uv, int w, int h, uint8_t* __restrict u, uint8_t* __restrict v) {
  const size_t n = size_t((w + 1) / 2) * size_t((h + 1) / 2);
  for (size_t i = 0; i < n; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

void i420_to_bgra(const uint8_t* y, int y_stride, const uint8_t* u, const uint8_t* v, int uv_stride, int w, int h,
                  uint8_t* bgra) {
  auto clamp = [](int x) { return uint8_t(std::clamp(x, 0, 255)); };
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; ++x) {
      const int c = 298 * (y[row * y_stride + x] - 16);
      const int d = u[(row / 2) * uv_stride + x / 2] - 128;
      const int e = v[(row / 2) * uv_stride + x / 2] - 128;
      uint8_t* p = bgra + (size_t(row) * w + x) * 4;
      p[0] = clamp((c + 516 * d + 128) >> 8);
      p[1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
      p[2] = clamp((c + 409 * e + 128) >> 8);
      p[3] = 255;
    }
  }
}

namespace {

// One BGRA pixel from luma term k = 298 * Y and the pair's chroma terms, as a little-endian word.
inline uint32_t bgra_pixel(int k, int cb, int cg, int cr) {
  const auto c = [](int x) { return uint32_t(std::min(std::max(x >> 8, 0), 255)); };
  return c(k + cb) | c(k + cg) << 8 | c(k + cr) << 16 | 0xff000000u;
}

}  // namespace

// Written pair by pair with word stores: two pixels share one chroma pair, so each iteration loads
// two luma bytes and one U,V pair and stores two whole pixels, which the vectoriser turns into
// even/odd shuffles (byte stores at x & ~1 and x | 1 it leaves scalar, 7-10 ms for a 1080p frame).
void nv12_to_bgra(const uint8_t* y, const uint8_t* uv, int y_stride, int w, int h, uint8_t* bgra,
                  size_t bgra_pitch) {
  const int pairs = w / 2;
  for (int row = 0; row < h; ++row) {
    const uint8_t* __restrict yr = y + size_t(row) * size_t(y_stride);
    const uint8_t* __restrict cr = uv + size_t(row / 2) * size_t(y_stride);
    uint8_t* __restrict out = bgra + size_t(row) * bgra_pitch;
    for (int i = 0; i < pairs; ++i) {
      const int u = cr[2 * i], v = cr[2 * i + 1];
      const int cb = 516 * u - 70688, cg = 34784 - 100 * u - 208 * v, cv = 409 * v - 56992;
      const uint32_t p0 = bgra_pixel(298 * yr[2 * i], cb, cg, cv);
      const uint32_t p1 = bgra_pixel(298 * yr[2 * i + 1], cb, cg, cv);
      std::memcpy(out + 8 * i, &p0, 4);
      std::memcpy(out + 8 * i + 4, &p1, 4);
    }
    if (w & 1) {  // the last column's chroma pair
      const int x = w - 1, u = cr[x], v = cr[x + 1];
      const uint32_t p = bgra_pixel(298 * yr[x], 516 * u - 70688, 34784 - 100 * u - 208 * v, 409 * v - 56992);
      std::memcpy(out + 4 * x, &p, 4);
    }
  }
}

}  // namespace quil::media
