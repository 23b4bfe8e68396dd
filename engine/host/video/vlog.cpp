#include "vlog.h"

#include <cstdarg>
#include <cstdio>

#include "korvex/engine.h"

namespace quil::hostvideo {

void vlog(const char* tag, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log_print_wrap(tag, line);
}

}  // namespace quil::hostvideo
