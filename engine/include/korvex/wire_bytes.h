#pragma once
// The bytes of records, shared by the transport and the parts: little-endian writes and reads, and a
// bounds-checked read cursor over one record body or handshake payload. A read that asks for more
// than remains fails, sets the sticky error flag and leaves the position; every later read fails too.
#include <cstddef>
#include <cstdint>

namespace kvx {

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u48(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(get_le(p, 2)); }
inline uint32_t get_u32(const uint8_t* p) { return static_cast<uint32_t>(get_le(p, 4)); }
inline uint64_t get_u48(const uint8_t* p) { return get_le(p, 6); }
inline uint64_t get_u64(const uint8_t* p) { return get_le(p, 8); }

struct Reader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool error = false;

  Reader() = default;
  Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
  size_t remaining() const { return error ? 0 : size - pos; }
  const uint8_t* here() const { return data + pos; }
};

int reader_read_bytes(Reader& r, void* dst, size_t n);
// Steps over n bytes; returns where they start, or nullptr.
const uint8_t* reader_skip(Reader& r, size_t n);
uint8_t reader_read_u8(Reader& r);
uint16_t reader_read_u16(Reader& r);
uint32_t reader_read_u32(Reader& r);
uint64_t reader_read_u48(Reader& r);
uint64_t reader_read_u64(Reader& r);

}  // namespace kvx
