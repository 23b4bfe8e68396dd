// The file list of a drag entering the picture (CF_HDROP bytes from whatever program drags).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quil/platform/ole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  (void)quil::ole::paths_of_hdrop(bytes, 4096);
  return 0;
}
