// The drag helper's answer lines, in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drag_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvx::clip::DragAnswerReader r;
  std::vector<kvx::clip::DragAnswerReader::Event> out;
  const size_t step = size ? 1 + data[0] % 64 : 1;
  for (size_t i = 0; i < size; i += step)
    r.feed(reinterpret_cast<const char*>(data) + i, step < size - i ? step : size - i, out);
  return 0;
}
