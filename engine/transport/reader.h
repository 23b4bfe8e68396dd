#pragma once
// A bounds-checked read cursor over one record body or handshake payload. A read that asks for more
// than remains fails, sets the sticky error flag and leaves the position; every later read fails too.
#include <cstddef>
#include <cstdint>

namespace kvx {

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
