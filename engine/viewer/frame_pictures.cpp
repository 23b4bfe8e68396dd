#include "frame_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "canvas.h"
#include "quil/media/colour.h"
#include "quil/media/resample.h"
#include "quil/platform/picture_codec.h"

namespace kvx::viewer {

void img_fit_size(int w, int h, int max_side, int allow_upscale, int* out_w, int* out_h) {
  const int m = std::max(w, h);
  double s = max_side > 0 && m > 0 ? double(max_side) / m : 1.0;
  if (!allow_upscale) s = std::min(s, 1.0);
  s = std::min(s, 4.0);
  *out_w = std::max(1L, std::lround(w * s));
  *out_h = std::max(1L, std::lround(h * s));
}

void img_nv12_to_bgra(const uint8_t* nv12, int w, int h, uint8_t* bgra) {
  const size_t luma = size_t(w) * h;
  quil::media::nv12_to_bgra(nv12, nv12 + luma, w, w, h, bgra, size_t(w) * 4);
}

int img_resize_bgra(const uint8_t* src, int w, int h, size_t stride, uint8_t* dst, int W, int H) {
  if (W == w && H == h) {
    for (int y = 0; y < h; ++y) std::memcpy(dst + size_t(y) * W * 4, src + size_t(y) * stride, size_t(w) * 4);
    return 0;
  }
  try {
    if (W > w || H > h) {
      std::vector<uint8_t> packed(size_t(w) * h * 4);
      for (int y = 0; y < h; ++y) std::memcpy(&packed[size_t(y) * w * 4], src + size_t(y) * stride, size_t(w) * 4);
      bilinear_bgra(packed.data(), w, h, dst, W, H);
      return 0;
    }
    std::vector<quil::media::ResampleTap> ht(static_cast<size_t>(W)), vt(static_cast<size_t>(H));
    quil::media::cap_resample_weights(w, W, ht.data());
    quil::media::cap_resample_weights(h, H, vt.data());
    std::vector<uint8_t> tmp(size_t(W) * h * 4);
    quil::media::cap_resample_bgra(src, w, h, static_cast<int>(stride), dst, W, H, tmp.data(), ht.data(), vt.data());
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void img_grey_resample(const uint8_t* luma, int w, int h, int stride, uint8_t* out, int ow, int oh) {
  std::vector<quil::media::ResampleTap> ht(static_cast<size_t>(ow)), vt(static_cast<size_t>(oh));
  quil::media::cap_resample_weights(w, ow, ht.data());
  quil::media::cap_resample_weights(h, oh, vt.data());
  std::vector<uint16_t> rows(size_t(ow) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = luma + size_t(y) * stride;
    for (int i = 0; i < ow; ++i) {
      const auto& t = ht[static_cast<size_t>(i)];
      uint64_t den = 1;
      const uint64_t sum = quil::media::tap_weighted_sum(t, [&](int k) { return s[k]; }, &den);
      rows[size_t(y) * ow + i] = static_cast<uint16_t>((sum + 128 * den) / (256 * den));
    }
  }
  for (int j = 0; j < oh; ++j) {
    const auto& t = vt[static_cast<size_t>(j)];
    for (int i = 0; i < ow; ++i) {
      uint64_t den = 1;
      const uint64_t sum = quil::media::tap_weighted_sum(t, [&](int k) { return rows[size_t(k) * ow + i]; }, &den);
      const int v = static_cast<int>((sum + 32768 * den) / (65536 * den));
      // Studio range to full range, rounded to nearest.
      int g = v <= 16 ? 0 : ((v - 16) * 255 * 2 + 219) / (2 * 219);
      out[size_t(j) * ow + i] = static_cast<uint8_t>(std::clamp(g, 0, 255));
    }
  }
}

size_t img_grey_thumbnail(const uint8_t* luma, int width, int height, int stride, int x, int y, int w, int h,
                          int max_side, uint8_t* buf, size_t buflen, int* out_w, int* out_h) {
  *out_w = *out_h = 0;
  if (!luma || !buf || max_side <= 0 || width <= 0 || height <= 0 || stride < width) return 0;
  if (w == 0 && h == 0) {
    x = y = 0;
    w = width;
    h = height;
  } else if (x < 0 || y < 0 || w < 1 || h < 1 || int64_t(x) + w > width || int64_t(y) + h > height) {
    return 0;
  }
  const double s = std::min(1.0, double(max_side) / std::max(w, h));
  const int ow = std::max(1L, std::lround(w * s)), oh = std::max(1L, std::lround(h * s));
  if (buflen < size_t(ow) * oh) return 0;
  try {
    img_grey_resample(luma + size_t(y) * stride + x, w, h, stride, buf, ow, oh);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  *out_w = ow;
  *out_h = oh;
  return size_t(ow) * oh;
}

bool img_decode_bgra(const uint8_t* bytes, uint64_t size, std::vector<uint8_t>* pixels, int* w, int* h) {
  if (size > 0xFFFFFFFFull) return false;
  auto pic = quil::picture::decode(bytes, static_cast<size_t>(size));
  if (!pic) return false;
  *w = pic->width;
  *h = pic->height;
  *pixels = std::move(pic->pixels);
  return true;
}

size_t img_encode(const uint8_t* bgra, int w, int h, int quality, uint8_t* buf, size_t buflen) {
  std::vector<uint8_t> out;
  if (!quil::picture::encode(bgra, w, h, quality, &out) || out.size() > buflen || !buf) return 0;
  std::memcpy(buf, out.data(), out.size());
  return out.size();
}

}  // namespace kvx::viewer
