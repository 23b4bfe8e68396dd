#include <gtest/gtest.h>

#include "host_video.h"

namespace kvx::host {
namespace {

// The pointer step's bookkeeping through a sequence of readings: each says whether the shape must be
// sent again and what stays kept.
TEST(PointerShape, KeepsWhatCanBeSentAndAsksForItOnlyOnAChange) {
  const std::vector<uint8_t> arrow(8 + 4, 1), beam(8 + 4, 2), none;
  struct Step {
    const char* what;
    std::vector<uint8_t> shape;
    bool showing;
    bool changed;
    std::vector<uint8_t> kept;
    bool kept_showing;
  };
  const Step steps[] = {
      {"a first shape", arrow, true, true, arrow, true},
      {"the same again", arrow, true, false, arrow, true},
      {"another shape", beam, true, true, beam, true},
      {"too large to encode: the last one stays", none, true, false, beam, true},
      {"hidden", std::vector<uint8_t>(8, 0), false, true, beam, false},
      {"shown again with the kept shape", beam, true, true, beam, true},
      {"shown again, too large: visibility alone", none, false, true, beam, false},
      {"back with a shape that cannot be encoded", none, true, true, beam, true},
  };
  PointerShape kept;
  for (const Step& s : steps) {
    EXPECT_EQ(pointer_shape_update(kept, s.shape, s.showing), s.changed) << s.what;
    EXPECT_EQ(kept.shape, s.kept) << s.what;
    EXPECT_EQ(kept.showing, s.kept_showing) << s.what;
  }
}

}  // namespace
}  // namespace kvx::host
