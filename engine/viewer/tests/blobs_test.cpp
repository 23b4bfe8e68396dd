#include <gtest/gtest.h>

#include <vector>

#include "blobs.h"

using namespace kvx::viewer;

namespace {
std::vector<uint8_t> shape(int w, int h, size_t pixels) {
  std::vector<uint8_t> d = {uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 3, 0, 4, 0};
  d.resize(8 + pixels * 4, 0xFF);
  return d;
}
}  // namespace

TEST(ViewerBlobs, PointerShapes) {
  struct Case {
    int w, h;
    size_t pixels;
    bool read;
    bool hidden;
  } cases[] = {
      {129, 1, 129, false, false}, {1, 129, 129, false, false}, {4, 4, 15, false, false},
      {0, 0, 0, true, true},       {0, 5, 0, true, true},       {128, 128, 128 * 128, true, false},
      {2, 2, 4, true, false},
  };
  for (const Case& c : cases) {
    const auto d = shape(c.w, c.h, c.pixels);
    const auto s = read_pointer_shape(d.data(), d.size());
    ASSERT_EQ(s.has_value(), c.read) << c.w << "x" << c.h;
    if (s) {
      EXPECT_EQ(s->hidden, c.hidden);
      if (!c.hidden) {
        EXPECT_EQ(s->hot_x, 3);
        EXPECT_EQ(s->pixels.size(), size_t(c.w) * c.h * 4);
      }
    }
  }
  EXPECT_FALSE(read_pointer_shape(shape(1, 1, 1).data(), 7));
  // Premultiplied alpha: each colour x A / 255.
  std::vector<uint8_t> d = {1, 0, 1, 0, 0, 0, 0, 0, 200, 100, 50, 128};
  const auto s = read_pointer_shape(d.data(), d.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pixels[0], 200 * 128 / 255);
  EXPECT_EQ(s->pixels[2], 50 * 128 / 255);
  EXPECT_EQ(s->pixels[3], 128);
}

TEST(ViewerBlobs, TreeTexts) {
  const uint8_t inner[] = {'{', 0, '}'};
  const uint8_t trailing[] = {'{', '}', 0};
  const uint8_t plain[] = {'[', ']'};
  EXPECT_FALSE(read_tree_text(inner, sizeof inner));
  EXPECT_EQ(*read_tree_text(trailing, sizeof trailing), "{}");
  EXPECT_EQ(*read_tree_text(plain, sizeof plain), "[]");
  EXPECT_EQ(*read_tree_text(trailing, 0), "");
}
