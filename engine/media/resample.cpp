#include "quil/media/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quil::media {

namespace {

// The most taps one output pixel needs for src -> out without a cap.
int most_taps(int src, int out) {
  const double s = double(src) / double(out);
  int most = 1;
  for (int i = 0; i < out; ++i) {
    const int first = int(i * s);
    const int last = std::min(src, int(std::ceil((i + 1) * s - 0.000000001)));
    most = std::max(most, std::max(last, first + 1) - first);
    if (most > kMaxTaps) break;
  }
  return most;
}

}  // namespace

void cap_resample_weights(int src, int out, ResampleTap* taps) {
  if (src < 1 || out < 1 || taps == nullptr) return;
  // Up to what 34 taps cover, the weights are over single pixels. Beyond, over boxes of `box` pixels: in
  // box units the scale is at most 33, which 34 taps always cover. The last box may hold fewer pixels;
  // its extent in box units is then short_len / box, so the boxes together span exactly src / box.
  int box = 1;
  if (most_taps(src, out) > kMaxTaps) box = int(std::ceil(double(src) / double(out) / 33.0));
  const int boxes = (src + box - 1) / box;
  const double extent = double(src) / double(box);
  const double s = extent / double(out);
  for (int i = 0; i < out; ++i) {
    const double x0 = i * s;
    const double x1 = (i + 1) * s;
    const int first = int(x0);
    const int last = std::min(boxes, int(std::ceil(x1 - 0.000000001)));
    const int count = std::min(std::max(last, first + 1) - first, kMaxTaps);
    ResampleTap& t = taps[i];
    t.first = first;
    t.count = count;
    t.box = box;
    t.src = src;
    int sum = 0;
    int largest = 0;
    for (int k = 0; k < count; ++k) {
      const double lo = std::max(x0, double(first + k));
      const double hi = std::min({x1, double(first + k + 1), extent});
      const double overlap = hi > lo ? hi - lo : 0.0;
      const long w = std::lround(kWeightOne * overlap / s);
      t.weight[k] = uint16_t(w);
      sum += int(w);
      if (t.weight[k] > t.weight[largest]) largest = k;
    }
    for (int k = count; k < kMaxTaps; ++k) t.weight[k] = 0;
    t.weight[largest] = uint16_t(int(t.weight[largest]) + (kWeightOne - sum));
  }
}

void resample_row(const uint8_t* src_row, uint8_t* out, int width_out, const ResampleTap* h_taps) {
  for (int x = 0; x < width_out; ++x) {
    const ResampleTap& t = h_taps[x];
    if (t.box != 1) {
      for (int c = 0; c < 3; ++c) {
        uint64_t den = 1;
        const uint64_t sum = tap_weighted_sum(t, [&](int i) { return src_row[size_t(i) * 4 + size_t(c)]; }, &den);
        out[x * 4 + c] = uint8_t((sum + 2048 * den) / (4096 * den));
      }
      out[x * 4 + 3] = 255;
      continue;
    }
    const uint8_t* p = src_row + size_t(t.first) * 4;
    uint32_t b = 0, g = 0, r = 0;
    for (int k = 0; k < t.count; ++k) {
      const uint32_t w = t.weight[k];
      b += w * p[k * 4 + 0];
      g += w * p[k * 4 + 1];
      r += w * p[k * 4 + 2];
    }
    out[x * 4 + 0] = uint8_t((b + 2048) >> 12);
    out[x * 4 + 1] = uint8_t((g + 2048) >> 12);
    out[x * 4 + 2] = uint8_t((r + 2048) >> 12);
    out[x * 4 + 3] = 255;
  }
}

void resample_column_row(const uint8_t* rows, int row0, size_t pitch, int width_px, const ResampleTap& tap,
                         uint8_t* out) {
  // Accumulate whole rows at once: the inner loop runs over contiguous bytes and vectorises.
  const size_t n = size_t(width_px) * 4;
  if (tap.box != 1) {
    // Boxes of rows: sum each box's rows, then weigh the box sums (see tap_weighted_sum).
    thread_local std::vector<uint32_t> box_sum;
    thread_local std::vector<uint64_t> wide;
    if (box_sum.size() < n) box_sum.resize(n), wide.resize(n);
    std::fill(wide.begin(), wide.begin() + ptrdiff_t(n), uint64_t(0));
    const int boxes = (tap.src + tap.box - 1) / tap.box;
    const uint64_t short_len = uint64_t(tap.src - (boxes - 1) * tap.box);
    for (int k = 0; k < tap.count; ++k) {
      const int b0 = (tap.first + k) * tap.box;
      const int b1 = std::min(b0 + tap.box, tap.src);
      std::fill(box_sum.begin(), box_sum.begin() + ptrdiff_t(n), 0u);
      for (int r = b0; r < b1; ++r) {
        const uint8_t* row = rows + size_t(r - row0) * pitch;
        for (size_t i = 0; i < n; ++i) box_sum[i] += row[i];
      }
      const uint64_t m = uint64_t(tap.weight[k]) * (b1 - b0 == tap.box ? short_len : uint64_t(tap.box));
      for (size_t i = 0; i < n; ++i) wide[i] += m * box_sum[i];
    }
    const uint64_t den = uint64_t(tap.box) * short_len;
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((wide[i] + 2048 * den) / (4096 * den));
    for (int x = 0; x < width_px; ++x) out[size_t(x) * 4 + 3] = 255;
    return;
  }
  thread_local std::vector<uint32_t> acc;
  if (acc.size() < n) acc.resize(n);
  uint32_t* __restrict a = acc.data();
  std::fill(a, a + n, 2048u);
  for (int k = 0; k < tap.count; ++k) {
    const uint32_t w = tap.weight[k];
    const uint8_t* __restrict row = rows + size_t(tap.first + k - row0) * pitch;
    for (size_t i = 0; i < n; ++i) a[i] += w * row[i];
  }
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(a[i] >> 12);
  for (int x = 0; x < width_px; ++x) out[size_t(x) * 4 + 3] = 255;
}

void cap_resample_bgra(const uint8_t* src, int src_w, int src_h, int src_pitch, uint8_t* out, int out_w, int out_h,
                       uint8_t* tmp, const ResampleTap* h_taps, const ResampleTap* v_taps) {
  if (src == nullptr || out == nullptr || tmp == nullptr || src_w < 1 || src_h < 1 || out_w < 1 || out_h < 1) return;
  const size_t tmp_pitch = size_t(out_w) * 4;
  for (int y = 0; y < src_h; ++y) resample_row(src + size_t(y) * size_t(src_pitch), tmp + y * tmp_pitch, out_w, h_taps);
  for (int y = 0; y < out_h; ++y) resample_column_row(tmp, 0, tmp_pitch, out_w, v_taps[y], out + y * tmp_pitch);
}

}  // namespace quil::media
