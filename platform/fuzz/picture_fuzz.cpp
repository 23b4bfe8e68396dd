// libFuzzer target over the picture decoder (PNG and JPEG from outside: pictures agents hand in) and
// what our side does with a decoded picture: the codec libraries themselves carry no coverage marks,
// so the target starts from valid pictures (seeds/) and follows each one through our encoder, the
// way a frame copy or a picture handed on is written again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quil/platform/picture_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = quil::picture::decode(data, size);
  if (!pic) return 0;
  if (pic->pixels.size() != size_t(pic->width) * size_t(pic->height) * 4) __builtin_trap();
  // Written again only while small: a 16384-pixel side is valid but says nothing new per second.
  if (size_t(pic->width) * size_t(pic->height) > 256 * 256) return 0;
  std::vector<uint8_t> png, jpeg;
  if (!quil::picture::encode(pic->pixels.data(), pic->width, pic->height, 0, &png)) __builtin_trap();
  auto again = quil::picture::decode(png.data(), png.size());
  if (!again || again->width != pic->width || again->height != pic->height) __builtin_trap();
  // PNG keeps every colour byte; alpha is dropped on the way out and reads back opaque.
  for (size_t i = 0; i < pic->pixels.size(); ++i)
    if (again->pixels[i] != (i % 4 == 3 ? 255 : pic->pixels[i])) __builtin_trap();
  if (!quil::picture::encode(pic->pixels.data(), pic->width, pic->height, 80, &jpeg)) __builtin_trap();
  auto lossy = quil::picture::decode(jpeg.data(), jpeg.size());
  if (!lossy || lossy->width != pic->width || lossy->height != pic->height) __builtin_trap();
  return 0;
}
