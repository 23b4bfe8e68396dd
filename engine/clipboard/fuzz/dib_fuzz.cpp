// DIB headers from another program's clipboard copy: the picture maker must refuse what is broken
// and never read outside the bytes.
#include <cstddef>
#include <cstdint>

#include "clip_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvx::clip::ClipPixels px;
  kvx::clip::clip_dib_to_pixels(data, size, px);
  return 0;
}
