#pragma once
// The CPU picture: the last decoded NV12 picture, its BGRA conversion when it must be scaled, and the
// window-sized canvas it is drawn into (letterboxed on black). Buffers only grow; the canvas is
// rebuilt only when the picture or the window size changes. A picture of the window's size is
// converted straight into the canvas.
//
//   CpuPicture p;
//   cpu_picture_store(p, nv12, row_width, rows_before_chroma, w, h);
//   const uint8_t* c = cpu_picture_canvas(p, window_w, window_h);   // W x H x 4 bytes
#include <cstdint>
#include <vector>

#include "quil/media/resample.h"

namespace kvx::viewer {

struct PlacedRect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct CpuPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> nv12;
  std::vector<uint8_t> bgra;  // the picture in BGRA, made only when it must be scaled
  bool bgra_current = false;
  std::vector<uint8_t> canvas;
  int canvas_w = 0, canvas_h = 0;
  const uint8_t* canvas_at = nullptr;  // where the last canvas was drawn
  bool stale = true;
  PlacedRect placed;
  std::vector<uint8_t> scratch[2];
  std::vector<uint8_t> resample_tmp;
  std::vector<quil::media::ResampleTap> h_taps, v_taps;
};

constexpr int kMaxPictureSide = 8192;

// Keeps an NV12 picture (rows `row_width` bytes apart, chroma after `rows_before_chroma` rows) of
// w x h and converts it. False (nothing changed) for sizes the rule refuses.
bool cpu_picture_store(CpuPicture& p, const uint8_t* data, int row_width, int rows_before_chroma, int w, int h);
void cpu_picture_free(CpuPicture& p);

// One scaling step's plan, for tests and the canvas: the sizes the picture passes through on its way
// from w x h to tw x th (the last entry is the target).
struct StepSize {
  int w, h;
};
std::vector<StepSize> canvas_steps(int w, int h, int tw, int th);

// The canvas for a W x H window (each 1..8192); null when there is no picture or the size is refused.
const uint8_t* cpu_picture_canvas(CpuPicture& p, int W, int H);
// The same, drawn into `canvas` (W x H x 4 bytes; the presenter's shared image): nothing is redrawn
// while the picture, the size and the place are the ones of the last call.
uint8_t* cpu_picture_canvas_into(CpuPicture& p, int W, int H, uint8_t* canvas);
// The picture in BGRA (converted at the first call after a store); null without a picture.
const uint8_t* cpu_picture_bgra(CpuPicture& p);

// Bilinear enlargement (either side may also shrink slightly): alpha 255.
void bilinear_bgra(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);

}  // namespace kvx::viewer
