// libFuzzer target over the picture decoder (PNG and JPEG from outside: pictures agents hand in).
#include <cstddef>
#include <cstdint>

#include "quil/platform/picture_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = quil::picture::decode(data, size);
  if (pic && pic->pixels.size() != size_t(pic->width) * size_t(pic->height) * 4) __builtin_trap();
  return 0;
}
