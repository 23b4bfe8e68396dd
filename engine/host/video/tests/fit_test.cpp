// The video size: width limit, the viewer's picture area, and when a size close to the old one stays.
#include <gtest/gtest.h>

#include "fit.h"

using quil::hostvideo::video_fit_size;

TEST(VideoFitSize, Table) {
  const struct {
    const char* what;
    int w, h, max_width, vw, vh, cw, ch;  // picture, limit, view, current
    int want_w, want_h, want_keep;
  } cases[] = {
      {"2560x1440 under the 1920 limit", 2560, 1440, 1920, 0, 0, 0, 0, 1920, 1080, 0},
      {"limit 0 means 1920", 2560, 1440, 0, 0, 0, 0, 0, 1920, 1080, 0},
      {"a smaller picture is not enlarged", 1280, 720, 1920, 0, 0, 0, 0, 1280, 720, 0},
      {"a view of 1280x720 scales down", 2560, 1440, 1920, 1280, 720, 1920, 1080, 1280, 720, 0},
      {"1282x721 keeps 1280x720: close and the view holds it", 2560, 1440, 1920, 1282, 721, 1280, 720, 1280, 720, 1},
      {"1278x719 no longer holds 1280x720", 2560, 1440, 1920, 1278, 719, 1280, 720, 1278, 718, 1},
      {"a tiny view stops at an eighth of the limit's scale", 2560, 1440, 1920, 10, 10, 0, 0, 240, 134, 0},
      {"no picture gives 2x2", 0, 1080, 1920, 0, 0, 640, 480, 2, 2, 0},
      {"odd sizes round down to even", 1367, 769, 1920, 0, 0, 0, 0, 1366, 768, 0},
      {"within 4 pixels without a view keeps the current size", 1920, 1080, 1920, 0, 0, 1918, 1078, 1918, 1078, 1},
      {"5 pixels away is a new size", 1920, 1080, 1920, 0, 0, 1914, 1080, 1920, 1080, 0},
      {"a view larger than the picture changes nothing", 1280, 720, 1920, 4000, 3000, 0, 0, 1280, 720, 0},
  };
  for (const auto& c : cases) {
    int cw = c.cw, ch = c.ch;
    const int keep = video_fit_size(c.w, c.h, c.max_width, c.vw, c.vh, &cw, &ch);
    EXPECT_EQ(cw, c.want_w) << c.what;
    EXPECT_EQ(ch, c.want_h) << c.what;
    EXPECT_EQ(keep, c.want_keep) << c.what;
  }
}
