#pragma once
// Colour conversions between the capture's BGRA and the video's NV12 / I420, BT.601 studio range
// (16-235) in integer arithmetic. The loops are written flat so that the compiler vectorises them.
//
// NV12 in memory: the Y plane (width x height bytes), then the interleaved U, V plane of height / 2
// rows of width bytes. Odd sizes round the chroma up: the last column and row repeat.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quil/media/resample.h"

namespace quil::media {

inline size_t nv12_size(int w, int h) {
  return size_t(w) * size_t(h) + size_t((w + 1) / 2) * 2 * size_t((h + 1) / 2);
}

// Buffers the conversion keeps between calls (grown when needed, never shrunk).
struct ConvertBuffers {
  std::vector<uint8_t> scaled;
  std::vector<uint8_t> tmp;
  std::vector<ResampleTap> h_taps, v_taps;
  int taps_sw = 0, taps_sh = 0, taps_ow = 0, taps_oh = 0;
};

// BGRA w x h (rows packed) to NV12 of ow x oh. When the sizes differ the picture is area-scaled first;
// an output larger than the input is lowered to the input's size in that dimension. `bufs` may be
// null when the sizes are equal. Returns the size written (ow', oh') through the out arguments.
void cpu_bgra_to_nv12(ConvertBuffers* bufs, const uint8_t* bgra, int w, int h, uint8_t* nv12, int ow, int oh,
                      int* written_w = nullptr, int* written_h = nullptr);

// One row pair of the conversion over a BGRA picture with its own pitch (the core of the above).
void bgra_to_nv12_plain(const uint8_t* bgra, size_t pitch, int w, int h, uint8_t* nv12);

// Converts only the region [x0, x1) x [y0, y1) of a w x h picture into an NV12 picture of the same
// size (the bounds are widened to even numbers): the rest of `nv12` keeps what it held.
void bgra_to_nv12_region(const uint8_t* bgra, size_t pitch, int w, int h, uint8_t* nv12, int x0, int y0, int x1, int y1);

// Splits NV12's interleaved chroma into I420's U and V planes ((w+1)/2 x (h+1)/2 each).
void nv12_uv_split(const uint8_t* uv, int w, int h, uint8_t* u, uint8_t* v);

// I420 to BGRA with the inverse BT.601 studio-range matrix (tests and the viewer's checks).
void i420_to_bgra(const uint8_t* y, int y_stride, const uint8_t* u, const uint8_t* v, int uv_stride, int w, int h,
                  uint8_t* bgra);

// NV12 (rows `y_stride` bytes apart, the chroma plane at `uv`, also `y_stride` apart) to BGRA with
// the same integer rule, w and h even: for each pixel k = 298 Y, blue = (k + 516 U - 70688) >> 8,
// green = (k - 100 U - 208 V + 34784) >> 8, red = (k + 409 V - 56992) >> 8, clamped, alpha 255.
// The viewer's CPU picture; written so the compiler vectorises the row loop.
void nv12_to_bgra(const uint8_t* y, const uint8_t* uv, int y_stride, int w, int h, uint8_t* bgra, size_t bgra_pitch);

}  // namespace quil::media
