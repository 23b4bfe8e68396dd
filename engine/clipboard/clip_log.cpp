#include "clip_log.h"

#include <cstdarg>
#include <cstdio>

#include "korvex/engine.h"

namespace kvx::clip {

void clip_log(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log_print_wrap("clip", line);
}

}  // namespace kvx::clip
