#pragma once
// Cleaning the encoder's H.264 access units (Annex B byte stream) before they are sent: filler the
// rate control pads with is dropped (it costs the link without adding a pixel), and a key frame always
// carries the sequence header, so that a viewer can start decoding at any key frame.
//
// Dropped: everything before the first start code, filler units (type 12), SEI units whose first
// payload is filler (payload type 3), units of nothing but zeros; from the rest trailing zero bytes, and
// from coded slices (types 1 and 5) trailing cabac_zero_words (00 00 03). A start code is 00 00 01,
// with a 00 before it kept as part of a 4-byte start code.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quil::hostvideo {

// Removes the filler from `au` in place; returns the number of bytes removed.
size_t h264_strip_filler(std::vector<uint8_t>& au);

// Keeps the last sequence header (SPS and PPS) seen and the filler count between frames.
struct AccessUnitCleaner {
  std::vector<uint8_t> sequence_header;  // start-coded SPS then PPS units, empty until seen
  uint64_t filler_bytes = 0;             // removed since the last take

  // Cleans one access unit: strips the filler, marks `*key` when it holds an IDR slice (it is left as
  // it was otherwise), remembers its SPS and PPS, and puts the remembered ones in front of a key frame
  // that lacks an SPS.
  void fix(std::vector<uint8_t>& au, bool* key);
  // Forgets the sequence header (the stream changed).
  void reset() { sequence_header.clear(); }
  uint64_t take_filler() {
    const uint64_t n = filler_bytes;
    filler_bytes = 0;
    return n;
  }
};

// The units of an Annex B stream: offset of each start code and of the unit's first byte.
struct NalUnit {
  size_t start = 0;    // first byte of the start code
  size_t payload = 0;  // first byte after it (the NAL header)
  size_t end = 0;      // one past the unit's last byte
  int type() const;
  const uint8_t* data = nullptr;
};
std::vector<NalUnit> h264_units(const uint8_t* p, size_t n);

}  // namespace quil::hostvideo
