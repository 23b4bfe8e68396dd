#pragma once
// The engine's clocks and its log printer. Every engine timer reads clock_now_us (monotonic µs, the
// project's clock seam, so tests can drive it); log lines go to standard error and, once the app has
// opened one, to the shared log file.
#include <cstdint>
#include <cstdio>

#include "korvex/engine.h"
#include "korvex/log.h"

namespace kvx {

struct ClockReading {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// kind 1: the monotonic clock; any other kind: the system time as Unix time.
void clock_read(int kind, ClockReading* out);

// Opens a file by its UTF-8 path (at most 1024 UTF-16 units with the closing zero) and mode (at most
// 8 characters with the closing zero); nullptr when either does not convert or the open fails.
FILE* file_open_utf8(const char* path, const char* mode);

// UTF-16 units the UTF-8 text needs (without a closing zero), or -1 when it is not valid UTF-8.
long utf16_units(const char* utf8);

}  // namespace kvx
