#include "access_unit.h"

#include <algorithm>

namespace quil::hostvideo {

int NalUnit::type() const { return payload < end ? (data[payload] & 0x1f) : -1; }

std::vector<NalUnit> h264_units(const uint8_t* p, size_t n) {
  std::vector<NalUnit> units;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const size_t start = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
    if (!units.empty()) units.back().end = std::max(units.back().payload, start);
    units.push_back({start, i + 3, n, p});
    i += 2;
  }
  return units;
}

namespace {

enum : int { kSliceNonIdr = 1, kSliceIdr = 5, kSei = 6, kSps = 7, kPps = 8, kFiller = 12 };

bool sei_is_filler(const uint8_t* p, size_t n) {
  int type = 0;
  size_t i = 1;  // after the NAL header
  while (i < n && p[i] == 0xff) {
    type += 255;
    ++i;
  }
  if (i >= n) return false;
  return type + p[i] == 3;
}

}  // namespace

size_t h264_strip_filler(std::vector<uint8_t>& au) {
  const std::vector<NalUnit> units = h264_units(au.data(), au.size());
  std::vector<uint8_t> out;
  out.reserve(au.size());
  for (const NalUnit& u : units) {
    const uint8_t* nal = au.data() + u.payload;
    size_t len = u.end - u.payload;
    const int type = u.type();
    const bool zeros = std::all_of(nal, nal + len, [](uint8_t b) { return b == 0; });
    if (zeros || type == kFiller || (type == kSei && sei_is_filler(nal, len))) continue;
    for (;;) {
      while (len > 1 && nal[len - 1] == 0) --len;
      const bool slice = type == kSliceNonIdr || type == kSliceIdr;
      if (slice && len >= 4 && nal[len - 1] == 3 && nal[len - 2] == 0 && nal[len - 3] == 0) {
        len -= 3;
        continue;
      }
      break;
    }
    out.insert(out.end(), au.begin() + std::ptrdiff_t(u.start), au.begin() + std::ptrdiff_t(u.payload + len));
  }
  const size_t removed = au.size() - out.size();
  au.swap(out);
  return removed;
}

void AccessUnitCleaner::fix(std::vector<uint8_t>& au, bool* key) {
  filler_bytes += h264_strip_filler(au);
  bool idr = false, sps = false;
  std::vector<uint8_t> header;
  for (const NalUnit& u : h264_units(au.data(), au.size())) {
    const int t = u.type();
    if (t == kSliceIdr) idr = true;
    if (t == kSps) sps = true;
    if (t == kSps || t == kPps) {
      static const uint8_t sc[4] = {0, 0, 0, 1};
      header.insert(header.end(), sc, sc + 4);
      header.insert(header.end(), au.begin() + std::ptrdiff_t(u.payload), au.begin() + std::ptrdiff_t(u.end));
    }
  }
  if (sps) sequence_header = std::move(header);
  if (idr && key) *key = true;
  if (idr && !sps && !sequence_header.empty()) au.insert(au.begin(), sequence_header.begin(), sequence_header.end());
}

}  // namespace quil::hostvideo
