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

namespace kvx::host {
namespace {

TEST(PointerShape, PrivateWindowsShowTheStandardArrowAndTheOwnShapeComesBack) {
  const std::vector<uint8_t> beam(8 + 4, 2), hidden(8, 0);
  const PointerShape shown_beam{beam, true}, hidden_pointer{hidden, false};
  struct Step {
    const char* what;
    const PointerShape* reading;
    bool over_private;
    bool changed;
    const std::vector<uint8_t>* sent;
    bool showing;
  };
  const Step steps[] = {
      {"the system's shape", &shown_beam, false, true, &beam, true},
      {"over a private window: the arrow", nullptr, true, true, &standard_arrow(), true},
      {"still over it", nullptr, true, false, &standard_arrow(), true},
      {"a new shape there changes nothing", &shown_beam, true, false, &standard_arrow(), true},
      {"away from it: the kept shape, unreported", nullptr, false, true, &beam, true},
      {"hidden", &hidden_pointer, false, true, &beam, false},
      {"hidden over a private window: nothing to send", nullptr, true, false, &beam, false},
  };
  PointerState p;
  for (const Step& s : steps) {
    EXPECT_EQ(pointer_state_step(p, s.reading, s.over_private), s.changed) << s.what;
    EXPECT_EQ(p.shown.shape, *s.sent) << s.what;
    EXPECT_EQ(p.shown.showing, s.showing) << s.what;
  }
  const std::vector<uint8_t>& a = standard_arrow();
  ASSERT_EQ(a.size(), 8u + 12 * 19 * 4);
  EXPECT_EQ(a[0] | a[1] << 8, 12);
  EXPECT_EQ(a[2] | a[3] << 8, 19);
  EXPECT_EQ(a[4] | a[6], 0) << "the hot spot is the tip";
  EXPECT_EQ(a[8 + 3], 255) << "the tip is drawn";
}

}  // namespace
}  // namespace kvx::host
