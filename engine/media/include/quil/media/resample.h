#pragma once
// Picture arithmetic shared by the host (capture, encoder input, lossless tiles) and the viewer
// (picture window, frame copies). Pictures are 32-bit BGRA, top row first.
//
// The area-averaging resampler works in two passes over 12-bit fixed-point tap tables, one table per
// dimension: every output pixel averages the source pixels its area covers, and enlarging repeats the
// nearest source pixel. A table holds at most 34 taps; a reduction that would need more first sums the
// source in boxes of `box` whole pixels (an exact box reduction, the source's last box possibly short)
// and weighs the boxes, so every source pixel still counts however large the ratio.
//
//   std::vector<ResampleTap> h(out_w), v(out_h);
//   cap_resample_weights(src_w, out_w, h.data());
//   cap_resample_weights(src_h, out_h, v.data());
//   std::vector<uint8_t> tmp(size_t(out_w) * src_h * 4);
//   cap_resample_bgra(src, src_w, src_h, src_w * 4, out, out_w, out_h, tmp.data(), h.data(), v.data());
//
// No locks, no allocation inside: callers keep their tables and buffers.
#include <cstddef>
#include <cstdint>

namespace quil::media {

constexpr int kMaxTaps = 34;
constexpr int kWeightOne = 4096;  // the weights of one output pixel sum to exactly this

// One output pixel of one dimension: `count` source pixels (or boxes) from `first` with their weights.
struct ResampleTap {
  int32_t first = 0;
  int32_t count = 0;
  uint16_t weight[kMaxTaps] = {};
  int32_t box = 1;  // source pixels per tap; above 1 only beyond what 34 single-pixel taps cover
  int32_t src = 0;  // the source size the table was built for (its last box may be short)
};

// The source pixels [*begin, *end) a tap reads.
inline void tap_source_span(const ResampleTap& t, int* begin, int* end) {
  *begin = t.first * t.box;
  *end = t.box == 1 ? t.first + t.count : (t.first + t.count) * t.box < t.src ? (t.first + t.count) * t.box : t.src;
}

// sum(weight x value) of one tap over the source values `at(i)`, scaled by the returned divisor `*den`
// (1 for single-pixel taps; for boxes, the sum stands for weight x the box's exact mean, times `*den`).
template <class At>
inline uint64_t tap_weighted_sum(const ResampleTap& t, At at, uint64_t* den) {
  uint64_t sum = 0;
  if (t.box == 1) {
    for (int k = 0; k < t.count; ++k) sum += uint64_t(t.weight[k]) * uint64_t(at(t.first + k));
    *den = 1;
    return sum;
  }
  const int64_t boxes = (int64_t(t.src) + t.box - 1) / t.box;
  const uint64_t short_len = uint64_t(t.src - (boxes - 1) * t.box);  // pixels in the source's last box
  for (int k = 0; k < t.count; ++k) {
    const int b0 = (t.first + k) * t.box;
    const int b1 = b0 + t.box < t.src ? b0 + t.box : t.src;
    uint64_t box_sum = 0;
    for (int i = b0; i < b1; ++i) box_sum += uint64_t(at(i));
    // A whole box's mean is box_sum / box, the short one's box_sum / short_len: bring both over box x short_len.
    sum += uint64_t(t.weight[k]) * box_sum * (uint64_t(b1 - b0) == uint64_t(t.box) ? short_len : uint64_t(t.box));
  }
  *den = uint64_t(t.box) * short_len;
  return sum;
}

// Fills `taps[0..out)` for scaling `src` pixels to `out` pixels (both at least 1).
void cap_resample_weights(int src, int out, ResampleTap* taps);

// Scales a BGRA picture (rows `src_pitch` bytes apart) to out_w x out_h (rows packed). `tmp` holds
// out_w x src_h x 4 bytes. Alpha comes out as 255.
void cap_resample_bgra(const uint8_t* src, int src_w, int src_h, int src_pitch, uint8_t* out, int out_w, int out_h,
                       uint8_t* tmp, const ResampleTap* h_taps, const ResampleTap* v_taps);

// The vertical pass alone, for callers that filter only some output rows (lossless tiles): output
// row `y` from the horizontally filtered rows `rows` (row r of the source at rows + (r - row0) * pitch).
void resample_column_row(const uint8_t* rows, int row0, size_t pitch, int width_px, const ResampleTap& tap,
                         uint8_t* out);
// The horizontal pass of one source row into `width_out` pixels.
void resample_row(const uint8_t* src_row, uint8_t* out, int width_out, const ResampleTap* h_taps);

}  // namespace quil::media
