#include "canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quil/media/colour.h"

namespace kvx::viewer {

bool cpu_picture_store(CpuPicture& p, const uint8_t* data, int row_width, int rows_before_chroma, int w, int h) {
  if (!data || w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide || (w & 1) || (h & 1)) return false;
  if (row_width < w || rows_before_chroma < h || rows_before_chroma > kMaxPictureSide) return false;
  const size_t luma = size_t(w) * size_t(h);
  p.nv12.resize(std::max(p.nv12.size(), luma * 3 / 2));
  for (int r = 0; r < h; ++r) std::memcpy(&p.nv12[size_t(r) * w], data + size_t(r) * row_width, size_t(w));
  const uint8_t* chroma = data + size_t(row_width) * size_t(rows_before_chroma);
  for (int r = 0; r < h / 2; ++r)
    std::memcpy(&p.nv12[luma + size_t(r) * w], chroma + size_t(r) * row_width, size_t(w));
  p.width = w;
  p.height = h;
  p.stale = true;
  p.bgra_current = false;
  return true;
}

const uint8_t* cpu_picture_bgra(CpuPicture& p) {
  if (p.width <= 0) return nullptr;
  if (!p.bgra_current) {
    const size_t luma = size_t(p.width) * size_t(p.height);
    p.bgra.resize(std::max(p.bgra.size(), luma * 4));
    quil::media::nv12_to_bgra(p.nv12.data(), p.nv12.data() + luma, p.width, p.width, p.height, p.bgra.data(),
                              size_t(p.width) * 4);
    p.bgra_current = true;
  }
  return p.bgra.data();
}

void cpu_picture_free(CpuPicture& p) { p = CpuPicture{}; }

std::vector<StepSize> canvas_steps(int w, int h, int tw, int th) {
  std::vector<StepSize> out;
  int cw = w, ch = h;
  do {
    const int nw = tw * 32 < cw ? (cw + 31) / 32 : tw;
    const int nh = th * 32 < ch ? (ch + 31) / 32 : th;
    out.push_back({nw, nh});
    cw = nw;
    ch = nh;
  } while (cw != tw || ch != th);
  return out;
}

void bilinear_bgra(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
  for (int j = 0; j < dh; ++j) {
    double fy = (j + 0.5) * sh / dh - 0.5;
    if (fy < 0) fy = 0;
    const int y0 = std::min(int(fy), sh - 1), y1 = std::min(y0 + 1, sh - 1);
    const double wy = fy - y0;
    for (int i = 0; i < dw; ++i) {
      double fx = (i + 0.5) * sw / dw - 0.5;
      if (fx < 0) fx = 0;
      const int x0 = std::min(int(fx), sw - 1), x1 = std::min(x0 + 1, sw - 1);
      const double wx = fx - x0;
      const uint8_t* a = src + (size_t(y0) * sw + x0) * 4;
      const uint8_t* b = src + (size_t(y0) * sw + x1) * 4;
      const uint8_t* c = src + (size_t(y1) * sw + x0) * 4;
      const uint8_t* d = src + (size_t(y1) * sw + x1) * 4;
      uint8_t* o = dst + (size_t(j) * dw + i) * 4;
      for (int k = 0; k < 3; ++k) {
        const double v = (a[k] * (1 - wx) + b[k] * wx) * (1 - wy) + (c[k] * (1 - wx) + d[k] * wx) * wy;
        o[k] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
      }
      o[3] = 255;
    }
  }
}

uint8_t* cpu_picture_canvas_into(CpuPicture& p, int W, int H, uint8_t* canvas) {
  if (p.width <= 0 || !canvas || W < 1 || H < 1 || W > kMaxPictureSide || H > kMaxPictureSide) return nullptr;
  if (!p.stale && W == p.canvas_w && H == p.canvas_h && canvas == p.canvas_at) return canvas;
  const int w = p.width, h = p.height;
  const double s = std::min(double(W) / w, double(H) / h);
  const int tw = std::max(1, int(w * s)), th = std::max(1, int(h * s));
  const int left = (W - tw) / 2, top = (H - th) / 2;
  uint8_t* at = canvas + (size_t(top) * W + size_t(left)) * 4;
  if (tw == w && th == h) {
    // A picture that already has the target size is converted straight into the canvas.
    const size_t luma = size_t(w) * size_t(h);
    quil::media::nv12_to_bgra(p.nv12.data(), p.nv12.data() + luma, w, w, h, at, size_t(W) * 4);
  } else {
    const uint8_t* cur = cpu_picture_bgra(p);
    int cw = w, ch = h, which = 0;
    for (const StepSize& st : canvas_steps(w, h, tw, th)) {
      std::vector<uint8_t>& out = p.scratch[which];
      out.resize(std::max(out.size(), size_t(st.w) * st.h * 4));
      if (st.w > cw || st.h > ch) {
        bilinear_bgra(cur, cw, ch, out.data(), st.w, st.h);
      } else {
        p.h_taps.resize(size_t(st.w));
        p.v_taps.resize(size_t(st.h));
        quil::media::cap_resample_weights(cw, st.w, p.h_taps.data());
        quil::media::cap_resample_weights(ch, st.h, p.v_taps.data());
        p.resample_tmp.resize(std::max(p.resample_tmp.size(), size_t(st.w) * ch * 4));
        quil::media::cap_resample_bgra(cur, cw, ch, cw * 4, out.data(), st.w, st.h, p.resample_tmp.data(),
                                       p.h_taps.data(), p.v_taps.data());
      }
      cur = out.data();
      cw = st.w;
      ch = st.h;
      which ^= 1;
    }
    for (int r = 0; r < th; ++r) std::memcpy(at + size_t(r) * W * 4, cur + size_t(r) * tw * 4, size_t(tw) * 4);
  }
  // Opaque black around the picture only.
  auto black = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      canvas[i * 4 + 0] = 0;
      canvas[i * 4 + 1] = 0;
      canvas[i * 4 + 2] = 0;
      canvas[i * 4 + 3] = 255;
    }
  };
  black(0, size_t(top) * W);
  black(size_t(top + th) * W, size_t(H - top - th) * W);
  for (int r = 0; r < th; ++r) {
    const size_t row = size_t(top + r) * W;
    black(row, size_t(left));
    black(row + left + tw, size_t(W - left - tw));
  }
  p.placed = {left, top, tw, th};
  p.canvas_w = W;
  p.canvas_h = H;
  p.canvas_at = canvas;
  p.stale = false;
  return canvas;
}

const uint8_t* cpu_picture_canvas(CpuPicture& p, int W, int H) {
  if (p.width <= 0 || W < 1 || H < 1 || W > kMaxPictureSide || H > kMaxPictureSide) return nullptr;
  p.canvas.resize(std::max(p.canvas.size(), size_t(W) * H * 4));
  return cpu_picture_canvas_into(p, W, H, p.canvas.data());
}

}  // namespace kvx::viewer
