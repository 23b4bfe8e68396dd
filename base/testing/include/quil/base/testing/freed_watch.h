#pragma once
// For tests that no secret is left behind in memory given back to the heap. Linking this library
// replaces the program's global operator new and delete: while a watch is armed, every block given
// back is searched for the watched bytes before it is freed. Give such a test its own program, so
// that no other test runs under these allocation functions.
//
//   EXPECT_EQ(freed_blocks_holding(secret.substr(0, 16), [&] { read_the_record(text); }), 0);
#include <string_view>

namespace quil::testing {

// Arms the watch (at most 64 bytes) / disarms it and gives how many freed blocks held the bytes.
void freed_watch_arm(std::string_view watch);
int freed_watch_disarm();

// Counts the freed blocks that held `watch` while `f` runs.
template <class F>
int freed_blocks_holding(std::string_view watch, F&& f) {
  freed_watch_arm(watch);
  f();
  return freed_watch_disarm();
}

}  // namespace quil::testing
