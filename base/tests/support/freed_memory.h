#pragma once
// Test support: finds copies of a secret left in memory given back to the heap. Including this header
// replaces the global operator new and delete of the test program, so that while a watch is armed
// every block given back is searched for the watched bytes before it is freed. Include it in exactly
// one file of a test program of its own, so that no other test runs under these allocation functions.
//
//   EXPECT_EQ(freed_blocks_holding(token.substr(0, 32), [&] { auto t = read(body); }), 0);
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace freed_memory {

inline std::atomic<bool> armed{false};
inline char watch[64];
inline size_t watch_len = 0;
inline std::atomic<int> found{0};

inline void search_before_free(void* p, size_t n) {
  if (!p || !armed.load()) return;
  if (memmem(p, n, watch, watch_len)) ++found;
}

}  // namespace freed_memory

// Counts the freed blocks that held `watch` (at most 64 bytes) while `f` runs.
template <class F>
int freed_blocks_holding(std::string_view watch, F&& f) {
  using namespace freed_memory;
  std::memcpy(freed_memory::watch, watch.data(), watch.size());
  watch_len = watch.size();
  found = 0;
  armed = true;
  f();
  armed = false;
  return found.load();
}

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) freed_memory::search_before_free(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  freed_memory::search_before_free(p, n);
  std::free(p);
}
