#pragma once
// Pictures in files and on the wire: PNG with libpng and JPEG with libturbojpeg, in place of the
// platform imaging component the engine was first written for. Pixels are 32-bit BGRA, top row
// first; encoding drops alpha (24-bit BGR goes to the encoder unchanged).
//
//   std::vector<uint8_t> png;
//   if (quil::picture::encode(bgra, w, h, 0, &png)) ...         // quality 0: PNG
//   auto pic = quil::picture::decode(bytes.data(), bytes.size());  // PNG or JPEG, else none
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quil::picture {

inline constexpr int kMaxSide = 16384;

struct Bgra {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4
};

// PNG when quality <= 0, else JPEG at min(quality, 100); false when the encoder failed.
bool encode(const uint8_t* bgra, int width, int height, int quality, std::vector<uint8_t>* out);

// A PNG or JPEG picture (the first frame); none for other formats, damaged data, sizes of 0 or
// above 16384, or more than 4 GiB of input.
std::optional<Bgra> decode(const uint8_t* data, size_t size);

}  // namespace quil::picture
