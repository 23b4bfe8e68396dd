#include "quil/base/testing/freed_watch.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
char g_watch[64];
size_t g_watch_len = 0;
std::atomic<int> g_found{0};

void search_before_free(void* p, size_t n) {
  if (!p || !g_armed.load()) return;
  if (memmem(p, n, g_watch, g_watch_len)) ++g_found;
}

}  // namespace

namespace quil::testing {

void freed_watch_arm(std::string_view watch) {
  g_watch_len = std::min(watch.size(), sizeof g_watch);
  std::memcpy(g_watch, watch.data(), g_watch_len);
  g_found = 0;
  g_armed = true;
}

int freed_watch_disarm() {
  g_armed = false;
  return g_found.load();
}

}  // namespace quil::testing

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) search_before_free(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  search_before_free(p, n);
  std::free(p);
}
// Every form the program may allocate with comes from malloc here, so every delete above frees
// what malloc gave: a form left to the sanitizer's own allocator would be freed with free() and
// reported as a mismatch (the host's sound capture is made with new (std::nothrow)).
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t n) noexcept { operator delete(p, n); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
