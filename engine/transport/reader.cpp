#include "reader.h"

#include <cstring>

#include "wire.h"

namespace kvx {

const uint8_t* reader_skip(Reader& r, size_t n) {
  if (r.error || r.size - r.pos < n) {
    r.error = true;
    return nullptr;
  }
  const uint8_t* p = r.data + r.pos;
  r.pos += n;
  return p;
}

int reader_read_bytes(Reader& r, void* dst, size_t n) {
  const uint8_t* p = reader_skip(r, n);
  if (!p) return -1;
  if (n) std::memcpy(dst, p, n);
  return 0;
}

namespace {
uint64_t read_le(Reader& r, int n) {
  const uint8_t* p = reader_skip(r, static_cast<size_t>(n));
  return p ? get_le(p, n) : 0;
}
}  // namespace

uint8_t reader_read_u8(Reader& r) { return static_cast<uint8_t>(read_le(r, 1)); }
uint16_t reader_read_u16(Reader& r) { return static_cast<uint16_t>(read_le(r, 2)); }
uint32_t reader_read_u32(Reader& r) { return static_cast<uint32_t>(read_le(r, 4)); }
uint64_t reader_read_u48(Reader& r) { return read_le(r, 6); }
uint64_t reader_read_u64(Reader& r) { return read_le(r, 8); }

}  // namespace kvx
