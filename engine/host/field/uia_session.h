#pragma once
// One thread's accessibility client (quil/platform/ui_tree.h) with the time-out it was opened with
// and the deadline of the reading in progress. The field thread owns one per desktop; tests build
// one around a fixture tree and a test clock.
//
// Timed rules read `clock` (engine microseconds): the reading deadline of the focused field (twice
// the time-out) and the walk's 300 ms both count on it.
#include <cstdint>
#include <memory>

#include "quil/platform/ui_tree.h"

namespace kvx::host {

struct UiaSession {
  std::unique_ptr<quil::uia::Client> client;
  int32_t com_started = 0;  // kept for the platforms whose client needs a per-thread start
  uint32_t timeout_ms = 0;
  uint64_t deadline = 0;  // clock value until which the current reading may go on
  uint64_t (*clock)() = nullptr;

  bool past_deadline() const { return clock() >= deadline; }
};

// How a client is opened: the AT-SPI one on a display, or a test's fixture.
struct UiaOpener {
  std::unique_ptr<quil::uia::Client> (*open)(void* user, uint32_t timeout_ms) = nullptr;
  void* user = nullptr;
  uint64_t (*clock)() = nullptr;
};

// A new session, or null when no client could be had.
UiaSession* uia_open(const UiaOpener& how, uint32_t timeout_ms);
void uia_close(UiaSession* s);

}  // namespace kvx::host
