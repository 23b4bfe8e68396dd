#include "blobs.h"

#include <cstring>

namespace kvx::viewer {

std::optional<PointerShape> read_pointer_shape(const uint8_t* data, uint64_t size) {
  if (!data || size < 8) return std::nullopt;
  PointerShape s;
  s.w = data[0] | data[1] << 8;
  s.h = data[2] | data[3] << 8;
  s.hot_x = data[4] | data[5] << 8;
  s.hot_y = data[6] | data[7] << 8;
  if (s.w == 0 || s.h == 0) {
    s.hidden = true;
    return s;
  }
  if (s.w > 128 || s.h > 128 || size < 8 + 4ull * uint64_t(s.w) * uint64_t(s.h)) return std::nullopt;
  s.pixels.assign(data + 8, data + 8 + 4ull * uint64_t(s.w) * uint64_t(s.h));
  for (size_t i = 0; i < s.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) s.pixels[i + c] = uint8_t(s.pixels[i + c] * s.pixels[i + 3] / 255);
  return s;
}

std::optional<std::string> read_tree_text(const uint8_t* data, uint64_t size) {
  if (!data && size > 0) return std::nullopt;
  if (size > 1 && std::memchr(data, 0, size_t(size - 1))) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(data), size_t(size));
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace kvx::viewer
