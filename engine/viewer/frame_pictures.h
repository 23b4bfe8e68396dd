#pragma once
// The picture functions behind frame copies: output sizes, NV12 to BGRA, resizing, grey thumbnails
// from the luma plane, and decoding and encoding PNG and JPEG. Plain functions, no locks.
//
//   int ow, oh;
//   img_fit_size(1280, 720, 400, 0, &ow, &oh);     // 400 x 225
//   img_grey_thumbnail(luma, 1280, 720, 1280, 0, 0, 0, 0, 64, buf, sizeof buf, &ow, &oh);  // 64 x 36
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::viewer {

void img_fit_size(int w, int h, int max_side, int allow_upscale, int* out_w, int* out_h);
// NV12 w x h (packed, chroma after the luma) to BGRA w x h.
void img_nv12_to_bgra(const uint8_t* nv12, int w, int h, uint8_t* bgra);
// src w x h with its row stride into dst W x H (packed); -1 when memory runs out.
int img_resize_bgra(const uint8_t* src, int w, int h, size_t stride, uint8_t* dst, int W, int H);
// The luma plane (or its region; w = h = 0 for all of it) scaled to at most max_side as grey
// full-range bytes into buf; the output size through out_w, out_h. 0 when refused.
size_t img_grey_thumbnail(const uint8_t* luma, int width, int height, int stride, int x, int y, int w, int h,
                          int max_side, uint8_t* buf, size_t buflen, int* out_w, int* out_h);
void img_grey_resample(const uint8_t* luma, int w, int h, int stride, uint8_t* out, int ow, int oh);
// PNG or JPEG to BGRA; false for other formats, sizes of 0 or above 16384, or over 4 GiB of input.
bool img_decode_bgra(const uint8_t* bytes, uint64_t size, std::vector<uint8_t>* pixels, int* w, int* h);
// PNG (quality <= 0) or JPEG (min(quality, 100)) into buf; the size when it fits, else 0.
size_t img_encode(const uint8_t* bgra, int w, int h, int quality, uint8_t* buf, size_t buflen);

}  // namespace kvx::viewer
