#pragma once
// Readers of the host's blobs the view acts on: the pointer shape (kind 3) and the UI tree text
// (kind 6). Outside input: every length is checked before it is used.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx::viewer {

struct PointerShape {
  bool hidden = false;  // width or height 0: the host hides its pointer
  int w = 0, h = 0, hot_x = 0, hot_y = 0;
  std::vector<uint8_t> pixels;  // BGRA, premultiplied (each colour x A / 255)
};

// u16 width, height, hot-spot x, y (little-endian), then width x height BGRA pixels, top row first.
// None for shapes wider or taller than 128 or data too short for the pixels.
std::optional<PointerShape> read_pointer_shape(const uint8_t* data, uint64_t size);

// The tree text, or none when the data holds a NUL before its last byte (a trailing NUL is dropped).
std::optional<std::string> read_tree_text(const uint8_t* data, uint64_t size);

}  // namespace kvx::viewer
