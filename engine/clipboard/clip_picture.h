#pragma once
// Pictures on the clipboard: what a program copied (PNG bytes, or a DIB that is made into PNG when
// the other side pulls it), and the DIBs a paste target asks of a picture the other side copied.
//
// Sizes are computed in 64 bits: a DIB of 32,768 x 32,768 at 4 bytes a pixel is 4 GiB, which wraps
// 32 bits to 0; pictures above 256 MiB of pixels are refused.
//
//   ClipPictureBlock* b = clip_picture_block_new(bytes, n, /*png=*/false);   // a CF_DIB copy
//   spec.make_picture = clip_picture_provider; spec.arg = b; spec.release = clip_picture_block_free;
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx::clip {

inline constexpr uint64_t kClipMaxPixelBytes = 268'435'456;  // 256 MiB of BGRA pixels
inline constexpr int32_t kClipMaxSide = 32'768;
inline constexpr uint64_t kClipMaxPictureFile = 67'108'864;  // a picture file offered as a picture

struct ClipPixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;  // top-down rows, width * 4 bytes each
};

// A DIB (BITMAPINFOHEADER or larger, then masks, colour table and pixels) to top-down BGRA; an empty
// string on success, else what was wrong with the header.
std::string clip_dib_to_pixels(const uint8_t* data, size_t length, ClipPixels& out);
// 0 or -1.
int clip_png_encode(const uint8_t* bgra, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
// PNG bytes to top-down BGRA; false when they do not decode or are too large.
bool clip_png_decode(const uint8_t* data, size_t length, ClipPixels& out);
// PNG bytes to CF_DIB (40-byte header) or CF_DIBV5 (124-byte header), rows bottom-up.
bool clip_png_to_dib(const uint8_t* data, size_t length, bool v5, std::vector<uint8_t>& out);

bool clip_is_png(const uint8_t* data, size_t length);

// A copied picture: the clipboard's bytes of "PNG", CF_DIBV5 or CF_DIB.
struct ClipPictureBlock {
  std::vector<uint8_t> bytes;
  bool png = false;
};
// The transfer engine's picture maker: out is malloc'd. 0 or -1.
int clip_picture_provider(void* block, uint8_t** out, uint64_t* length);
void clip_picture_block_free(void* block);
// The picture maker of a picture file: PNG as it is; a BMP or JPEG file decoded and written as PNG.
int clip_file_picture_provider(void* block, uint8_t** out, uint64_t* length);

}  // namespace kvx::clip
