#include "field_shared.h"

#include <cstring>

namespace kvx::host {

bool field_queue_push(FieldShared& f, const char* value) {
  if (f.count >= kFieldQueueSize) return false;
  const char* v = value ? value : "";
  size_t n = std::strcspn(v, " ");
  if (n > 23) n = 23;
  std::memcpy(f.ids[f.count], v, n);
  f.ids[f.count][n] = 0;
  ++f.count;
  return true;
}

int field_queue_take(FieldShared& f, char id[24]) {
  const int n = f.count;
  id[0] = 0;
  if (n == 0) return 0;
  std::memcpy(id, f.ids[0], 24);
  for (int i = 1; i < n; ++i) std::memcpy(f.ids[i - 1], f.ids[i], 24);
  --f.count;
  return n;
}

void field_set_pending(FieldShared& f, const char* value) {
  const char* v = value ? value : "";
  size_t n = std::strlen(v);
  if (n > sizeof f.pending - 1) n = sizeof f.pending - 1;
  std::memcpy(f.pending, v, n);
  f.pending[n] = 0;
}

bool field_take_pending(FieldShared& f, char out[64]) {
  std::memcpy(out, f.pending, sizeof f.pending);
  f.pending[0] = 0;
  return out[0] != 0;
}

void field_clear(FieldShared& f) {
  f.count = 0;
  f.pending[0] = 0;
}

}  // namespace kvx::host
