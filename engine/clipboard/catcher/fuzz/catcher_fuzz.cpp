// The drag helper's command lines, as the command thread reads them from the worker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quil/engine/catcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quil::host::kCatcherLineLimit) size = quil::host::kCatcherLineLimit;
  (void)quil::host::catcher_parse_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
