// Change maps, blobs and the strong mask; the settle wait, the motion watch and the expect_change_in
// watch against a scripted screen on the test clock.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "act_fixture.h"

namespace quil::agent {
namespace {

using testing::ActFixture;
using testing::kMs;
using testing::with_rect;

Thumbnail flat(uint32_t w, uint32_t h, uint8_t grey) { return Thumbnail{std::vector<uint8_t>(size_t(w) * h, grey), w, h}; }
void paint(Thumbnail& t, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t grey) {
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) t.grey[size_t(y) * t.width + x] = grey;
}

TEST(ActChange, BlobsJoinWithinTwoPixelsAndSmallOnesAreNoise) {
  Thumbnail a = flat(40, 30, 100), b = a;
  paint(b, 5, 5, 6, 9, 200);    // a caret: 1 wide, 4 tall
  paint(b, 20, 5, 22, 6, 200);  // two specks 2 columns apart join into one blob 4 wide
  paint(b, 23, 5, 24, 6, 200);
  paint(b, 30, 20, 31, 21, 111);  // a difference of 11 counts, one of 10 does not
  paint(b, 35, 20, 36, 21, 110);
  auto blobs = act_change_blobs(a, b, nullptr);
  ASSERT_TRUE(blobs);
  ASSERT_EQ(blobs->size(), 3u);
  EXPECT_EQ((*blobs)[0].x1 - (*blobs)[0].x0, 1u);
  EXPECT_FALSE((*blobs)[0].significant());
  EXPECT_EQ((*blobs)[1].x0, 20u);
  EXPECT_EQ((*blobs)[1].x1, 24u);
  EXPECT_EQ((*blobs)[1].pixels, 3u);
  EXPECT_TRUE((*blobs)[1].significant());
  EXPECT_FALSE(act_screen_moved(a, a, nullptr));
  EXPECT_TRUE(act_screen_moved(a, b, nullptr));

  MotionMask mask{std::vector<uint8_t>(a.grey.size(), 0), 40, 30};
  paint(b, 0, 0, 0, 0, 0);
  for (uint32_t x = 18; x < 26; ++x) mask.bits[5 * 40 + x] = 1;
  EXPECT_FALSE(act_screen_moved(a, b, &mask));
  MotionMask other{std::vector<uint8_t>(4, 1), 2, 2};  // another size: not applied
  EXPECT_TRUE(act_screen_moved(a, b, &other));

  // Thumbnails of different sizes, or a short pixel buffer, cannot be compared.
  EXPECT_FALSE(act_change_blobs(a, flat(41, 30, 100), nullptr));
  Thumbnail broken = a;
  broken.grey.pop_back();
  EXPECT_FALSE(act_change_blobs(a, broken, nullptr));
  EXPECT_TRUE(act_screen_moved(a, broken, nullptr));
}

// The blob pass against the plain definition (a flood fill over 5x5 neighbourhoods, blobs in the
// order of their first pixel) on random pictures of sparse and dense changes, with a mask.
TEST(ActChange, BlobsMatchTheFloodFillDefinition) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const uint32_t w = 1 + rng() % 50, h = 1 + rng() % 40;
    const uint32_t density = 2 + rng() % 40;
    Thumbnail a = flat(w, h, 100), b = a;
    MotionMask mask{std::vector<uint8_t>(a.grey.size(), 0), w, h};
    for (size_t i = 0; i < b.grey.size(); ++i) {
      if (rng() % 100 < density) b.grey[i] = 200;
      mask.bits[i] = rng() % 10 == 0;
    }
    const auto map = act_pixel_changes(a, b, &mask);
    std::vector<ChangeBlob> want;
    std::vector<uint8_t> seen(map.size());
    for (size_t start = 0; start < map.size(); ++start) {
      if (!map[start] || seen[start]) continue;
      ChangeBlob blob{0, w, h, 0, 0};
      std::vector<size_t> stack{start};
      seen[start] = 1;
      while (!stack.empty()) {
        const size_t p = stack.back();
        stack.pop_back();
        const uint32_t x = uint32_t(p % w), y = uint32_t(p / w);
        ++blob.pixels;
        blob.x0 = std::min(blob.x0, x);
        blob.y0 = std::min(blob.y0, y);
        blob.x1 = std::max(blob.x1, x + 1);
        blob.y1 = std::max(blob.y1, y + 1);
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            const size_t q = size_t(ny) * w + size_t(nx);
            if (map[q] && !seen[q]) {
              seen[q] = 1;
              stack.push_back(q);
            }
          }
      }
      want.push_back(blob);
    }
    auto got = act_change_blobs(a, b, &mask);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), want.size()) << round;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].pixels, want[i].pixels) << round << " " << i;
      EXPECT_EQ(std::tie((*got)[i].x0, (*got)[i].y0, (*got)[i].x1, (*got)[i].y1),
                std::tie(want[i].x0, want[i].y0, want[i].x1, want[i].y1))
          << round << " " << i;
    }
  }
}

TEST(ActChange, StrongMaskNeedsMoreThan32LevelsOverThreeByThree) {
  Thumbnail a = flat(10, 10, 100), b = a;
  paint(b, 2, 2, 5, 5, 133);  // 3x3 of +33: only the centre sums past 288
  paint(b, 7, 7, 10, 10, 132);  // 3x3 of +32: nowhere
  auto m = act_strong_change_mask(a, b);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::count(m->begin(), m->end(), 1), 1);
  EXPECT_EQ((*m)[3 * 10 + 3], 1);
  paint(b, 0, 0, 10, 10, 0);  // a darker picture counts as much as a lighter one
  m = act_strong_change_mask(a, b);
  EXPECT_EQ(std::count(m->begin(), m->end(), 1), 100);
  EXPECT_FALSE(act_strong_change_mask(a, flat(10, 9, 0)));
}

TEST(ActChange, FrameNumbersCompareWithSignedWrap) {
  EXPECT_TRUE(frame_reached(5, 0xFFFFFFF0u));
  EXPECT_FALSE(frame_reached(0xFFFFFFF0u, 5));
  EXPECT_TRUE(frame_reached(0x7FFFFFFFu, 0));  // an unknown frame number (0) confirms below 2^31
  EXPECT_FALSE(frame_reached(0x80000000u, 0));
  EXPECT_TRUE(frame_reached(7, 7));
}

TEST(ActChange, DigestOfClipboardText) {
  EXPECT_EQ(text_confirmation_word(""), "text 811c9dc5");
  EXPECT_EQ(text_confirmation_word("abc"), "text 1a47e90b");
}

struct Settling : ActFixture, ::testing::Test {
  Settling() { shot(); }
  uint64_t t0 = mono_us();
  void f_clock_step() { clock.advance_us(20 * kMs); }
  SettleOutcome settle_after_input(SettleLimits limits = {}) {
    const ChangeBaseline base = act_take_baseline(ctx, true);
    InputEvent e;
    EXPECT_TRUE(act_send_input_guarded(ctx, e));
    t0 = mono_us();
    return act_settle_wait(ctx, base, limits, &s->act.ignore_mask, *host->last_frame("s1"));
  }
};

TEST_F(Settling, NothingChangesGivesUnchangedAfterTheFirstChangeLimit) {
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::unchanged);
  EXPECT_EQ(o.ms, 400u);  // counted from the confirmation, which came after 30 ms
  EXPECT_EQ(mono_us() - t0, 430 * kMs);
}

TEST_F(Settling, AWindowThatOpensSettlesAfter150QuietMs) {
  const uint64_t at = mono_us() + 60 * kMs;
  host->scene = with_rect(host->scene, 400, 300, 800, 600, 250, [at](uint64_t t) { return t >= at; });
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::settled);
  EXPECT_GE(o.ms, 210u);
  EXPECT_LE(o.ms, 240u);
}

TEST_F(Settling, ABlinkingCaretCountsAsTheFirstChangeButNotAgainstQuiet) {
  const uint64_t at = mono_us() + 60 * kMs;
  // 1 pixel wide in the thumbnail, 4 tall, blinking every 100 ms.
  host->scene = with_rect(host->scene, 500, 500, 510, 540, 0,
                          [at](uint64_t t) { return t >= at && ((t - at) / (100 * kMs)) % 2 == 0; });
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::settled);
  EXPECT_LE(o.ms, 240u);
}

TEST_F(Settling, AMovingBlobEndsAtTheCap) {
  host->scene = [](uint32_t x, uint32_t y, uint64_t t) {
    const uint32_t left = uint32_t((t / 20000) * 10 % 1700);  // back where it started only after 3.4 s
    return uint8_t(x >= left && x < left + 200 && y >= 100 && y < 300 ? 255 : 128);
  };
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::still_changing) << o.ms;
  EXPECT_EQ(o.ms, 3000u);
}

TEST_F(Settling, NoConfirmationWithinASecond) {
  host->acks = false;
  host->scene = with_rect(host->scene, 400, 300, 800, 600, 250, [](uint64_t) { return true; });
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::not_confirmed);
  EXPECT_EQ(mono_us() - t0, 1000 * kMs);
}

TEST_F(Settling, ConfirmationAcrossTheWrapOfFrameNumbers) {
  host->seq_start = 0xFFFFFFFFu;  // the first input makes the number wrap to 0
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::unchanged);
  EXPECT_EQ(o.ms, 400u);
}

TEST_F(Settling, AGoneViewEndsTheWait) {
  InputEvent e;
  ASSERT_TRUE(act_send_input_guarded(ctx, e));
  host->view = false;
  EXPECT_EQ(act_settle_wait(ctx, {}, {}, nullptr, 1).kind, Settle::session_gone);
}

// A video plays in a corner: the motion watch learns it, the first change is the video (any change
// counts), and the quiet phase ignores it, so the click settles instead of running to the cap.
TEST_F(Settling, TheMotionWatchMasksAVideo) {
  host->scene = [](uint32_t x, uint32_t y, uint64_t t) {
    if (x < 300 && y < 200) return uint8_t((t / 20000) * 53 % 256);
    return uint8_t(128);
  };
  f_clock_step();
  auto o = settle_after_input();
  EXPECT_EQ(o.kind, Settle::settled);
  const MotionMask& m = s->act.ignore_mask;
  ASSERT_EQ(m.width, 192u);
  EXPECT_EQ(m.bits[5 * 192 + 5], 1);
  EXPECT_EQ(m.bits[50 * 192 + 100], 0);
}

TEST_F(Settling, TooMuchMotionLeavesAnEmptyMask) {
  host->scene = [](uint32_t x, uint32_t, uint64_t t) { return uint8_t(x < 1400 ? (t / 20000) * 53 % 256 : 128); };
  f_clock_step();
  InputEvent e;
  ASSERT_TRUE(act_send_input_guarded(ctx, e));
  act_take_baseline(ctx, true);
  const MotionMask& m = s->act.ignore_mask;
  EXPECT_EQ(m.width, 192u);
  EXPECT_EQ(std::count(m.bits.begin(), m.bits.end(), 1), 0);
}

struct Expecting : ActFixture, ::testing::Test {
  Expecting() { shot(); }
  const Box box{100, 100, 300, 200};
  int watch(uint64_t& elapsed_ms) {
    auto check = act_prepare_expect_change(ctx, box);
    EXPECT_TRUE(check.has_value());
    const uint64_t t = mono_us();
    auto r = act_watch_expect_change(ctx, *check);
    elapsed_ms = (mono_us() - t) / 1000;
    EXPECT_TRUE(r.has_value());
    return r.value_or(-1);
  }
  void show(uint64_t from_ms, uint64_t until_ms, uint32_t x0 = 150, uint32_t y0 = 120) {
    const uint64_t start = mono_us();
    host->scene = with_rect(host->scene, x0, y0, x0 + 40, y0 + 30, 255, [=](uint64_t t) {
      return t >= start + from_ms * kMs && t < start + until_ms * kMs;
    });
  }
};

TEST_F(Expecting, AChangeSeenAt900MsThatStaysLandsAt1700) {
  show(900, UINT32_MAX);
  uint64_t ms = 0;
  EXPECT_EQ(watch(ms), 0);
  EXPECT_GE(ms, 1700u);
  EXPECT_LE(ms, 1720u);
}

TEST_F(Expecting, NothingInTheFirstSecondIsKindOne) {
  show(1100, UINT32_MAX);
  uint64_t ms = 0;
  EXPECT_EQ(watch(ms), 1);
  EXPECT_EQ(ms, 1000u);
}

TEST_F(Expecting, AChangeThatDoesNotStayIsKindTwo) {
  show(300, 600);
  uint64_t ms = 0;
  EXPECT_EQ(watch(ms), 2);
  EXPECT_EQ(ms, 1000u);
}

TEST_F(Expecting, AVideoOutsideTheBoxDoesNotCountOneInsideLands) {
  host->scene = [](uint32_t x, uint32_t y, uint64_t t) {
    if (x >= 1000 && y >= 500) return uint8_t((t / 20000) * 53 % 256);
    return uint8_t(128);
  };
  uint64_t ms = 0;
  EXPECT_EQ(watch(ms), 1);
  const uint64_t start = mono_us() + 1;  // the video starts once the box was captured
  host->scene = [start](uint32_t x, uint32_t y, uint64_t t) {
    if (t >= start && x >= 120 && x < 200 && y >= 120 && y < 180) return uint8_t(t / 20000 % 2 ? 40 : 250);
    return uint8_t(128);
  };
  EXPECT_EQ(watch(ms), 0);
  EXPECT_GE(ms, 800u);
  EXPECT_LE(ms, 840u);
}

TEST_F(Expecting, APictureOfAnotherSizeIsKindThreeAndPreparationRefusals) {
  auto check = act_prepare_expect_change(ctx, box);
  ASSERT_TRUE(check);
  host->screen_w = 1280;
  EXPECT_EQ(act_watch_expect_change(ctx, *check).value_or(-1), 3);
  // The reported size differs from the screenshot's.
  s->screen_size = std::pair<uint32_t, uint32_t>{1280, 1080};
  EXPECT_EQ(act_prepare_expect_change(ctx, box).error().message,
            "the screen size changed since your screenshot: take a new one, then give expect_change_in in its pixels");
  s->screen_size.reset();
  EXPECT_EQ(act_prepare_expect_change(ctx, box).error().message,
            "the native picture changed its size since your screenshot: take a new one before expect_change_in");
  EXPECT_EQ(act_prepare_expect_change(ctx, Box{0, 0, 1921, 10}).error().message,
            "expect_change_in: (1920, 9) is outside the screenshot (1920x1080)");
  s->act.geometry.reset();
  EXPECT_EQ(act_prepare_expect_change(ctx, box).error().message,
            "take a screenshot first: expect_change_in is in its pixels");
}

TEST(ActChange, ExpectChangeMessages) {
  const Box b{10, 20, 300, 60};
  const json::Value region = json::Array{json::Value(1), json::Value(2), json::Value(3), json::Value(4)};
  const std::string tail = ": the input went to another window or field, or missed. Nothing after it was sent. Look "
                           "at the screenshot: see where it went before anything else, and tell the user if it may "
                           "have done harm";
  EXPECT_EQ(act_expect_change_message(b, 1, nullptr),
            "nothing changed inside expect_change_in [10, 20, 300, 60], the screen did not change at all" + tail);
  EXPECT_EQ(act_expect_change_message(b, 2, &region),
            "what changed inside expect_change_in [10, 20, 300, 60] did not stay (a blinking caret?), the screen "
            "changed at [1,2,3,4]" + tail);
  EXPECT_EQ(act_expect_change_message(b, 3, &region),
            "the screen changed its size, expect_change_in [10, 20, 300, 60] could not be checked: nothing after "
            "this action was sent; take a new screenshot");
}

}  // namespace
}  // namespace quil::agent
