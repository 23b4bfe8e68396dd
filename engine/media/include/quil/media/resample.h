#pragma once
// Picture arithmetic shared by the host (capture, encoder input, lossless tiles) and the viewer
// (picture window, frame copies). Pictures are 32-bit BGRA, top row first.
//
// The area-averaging resampler works in two passes over 12-bit fixed-point tap tables, one table per
// dimension: every output pixel averages the source pixels its area covers (up to 34 of them), and
// enlarging repeats the nearest source pixel.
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

// One output pixel of one dimension: `count` source pixels from `first` with their weights.
struct ResampleTap {
  int32_t first = 0;
  int32_t count = 0;
  uint16_t weight[kMaxTaps] = {};
};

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
