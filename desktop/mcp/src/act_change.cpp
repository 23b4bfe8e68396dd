// Change detection: change maps and blobs on grey thumbnails, the motion watch that learns what moves
// by itself, the settle wait after an action and the expect_change_in watch.
#include <algorithm>
#include <cstdlib>

#include "quil/agent/act.h"
#include "quil/base/clock.h"

namespace quil::agent {

namespace {

constexpr uint64_t kPollUs = 10'000;
constexpr uint64_t kConfirmPollUs = 5'000;
constexpr uint64_t kMotionWatchUs = 150'000;
constexpr int kChangeLevel = 10;
constexpr int kStrongSum = 288;  // 3x3 sum: more than 32 grey levels on average
constexpr size_t kStrongPixels = 7;
constexpr uint64_t kExpectStayUs = 800'000, kExpectFirstUs = 1'000'000, kExpectLimitUs = 1'800'000;

bool mask_applies(const MotionMask* mask, const Thumbnail& t) {
  return mask && mask->width == t.width && mask->height == t.height && mask->bits.size() == t.grey.size();
}

size_t count_marked(const std::vector<uint8_t>& m) { return size_t(std::count(m.begin(), m.end(), uint8_t(1))); }

}  // namespace

bool thumbs_comparable(const Thumbnail& a, const Thumbnail& b) {
  return a.width == b.width && a.height == b.height && a.width != 0 && a.height != 0 &&
         a.grey.size() == size_t(a.width) * a.height && b.grey.size() == a.grey.size();
}

std::vector<uint8_t> act_pixel_changes(const Thumbnail& before, const Thumbnail& after, const MotionMask* mask) {
  const size_t n = std::min(before.grey.size(), after.grey.size());
  std::vector<uint8_t> map(n);
  const uint8_t* a = before.grey.data();
  const uint8_t* b = after.grey.data();
  for (size_t i = 0; i < n; ++i) map[i] = std::abs(int(a[i]) - int(b[i])) > kChangeLevel;
  if (mask_applies(mask, after))
    for (size_t i = 0; i < n; ++i) map[i] &= mask->bits[i] == 0;
  return map;
}

namespace {

// A row's changed pixels joined where at most two columns apart: every column of [x0, x1] lies next
// to a changed pixel and both ends are changed, so two runs at most 2 rows apart belong together
// exactly when their column ranges come within 2 columns of each other.
struct Run {
  uint32_t y, x0, x1;  // x1 inclusive
  uint32_t pixels;
};

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

}  // namespace

std::optional<std::vector<ChangeBlob>> act_change_blobs(const Thumbnail& before, const Thumbnail& after,
                                                        const MotionMask* mask) {
  if (!thumbs_comparable(before, after)) return std::nullopt;
  const uint32_t w = after.width, h = after.height;
  const uint8_t* m = mask_applies(mask, after) ? mask->bits.data() : nullptr;
  std::vector<Run> runs;
  std::vector<uint32_t> row_start(size_t(h) + 1);
  for (uint32_t y = 0; y < h; ++y) {
    row_start[y] = uint32_t(runs.size());
    const uint8_t* a = &before.grey[size_t(y) * w];
    const uint8_t* b = &after.grey[size_t(y) * w];
    const uint8_t* mr = m ? m + size_t(y) * w : nullptr;
    bool open = false;
    for (uint32_t x = 0; x < w; ++x) {
      if (std::abs(int(a[x]) - int(b[x])) <= kChangeLevel || (mr && mr[x])) continue;
      if (open && x - runs.back().x1 <= 2) {
        runs.back().x1 = x;
        ++runs.back().pixels;
      } else {
        runs.push_back(Run{y, x, x, 1});
        open = true;
      }
    }
  }
  row_start[h] = uint32_t(runs.size());
  std::vector<uint32_t> parent(runs.size());
  for (uint32_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto unite = [&](uint32_t a, uint32_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);  // the first run in scan order stays the root
  };
  for (uint32_t y = 1; y < h; ++y)
    for (uint32_t back = 1; back <= 2 && back <= y; ++back) {
      uint32_t i = row_start[y - back], j = row_start[y];
      const uint32_t i_end = row_start[y - back + 1], j_end = row_start[y + 1];
      while (i < i_end && j < j_end) {
        const Run &p = runs[i], &r = runs[j];
        if (p.x0 <= r.x1 + 2 && r.x0 <= p.x1 + 2) unite(i, j);
        if (p.x1 < r.x1)
          ++i;
        else
          ++j;
      }
    }
  std::vector<ChangeBlob> blobs;
  std::vector<int32_t> blob_of(runs.size(), -1);
  for (uint32_t i = 0; i < runs.size(); ++i) {
    const uint32_t root = find_root(parent, i);
    if (blob_of[root] < 0) {
      blob_of[root] = int32_t(blobs.size());
      blobs.push_back(ChangeBlob{0, w, h, 0, 0});
    }
    ChangeBlob& blob = blobs[size_t(blob_of[root])];
    const Run& r = runs[i];
    blob.pixels += r.pixels;
    blob.x0 = std::min(blob.x0, r.x0);
    blob.y0 = std::min(blob.y0, r.y);
    blob.x1 = std::max(blob.x1, r.x1 + 1);
    blob.y1 = std::max(blob.y1, r.y + 1);
  }
  return blobs;
}

bool act_screen_moved(const Thumbnail& previous, const Thumbnail& now, const MotionMask* mask) {
  auto blobs = act_change_blobs(previous, now, mask);
  if (!blobs) return true;
  return std::any_of(blobs->begin(), blobs->end(), [](const ChangeBlob& b) { return b.significant(); });
}

std::optional<std::vector<uint8_t>> act_strong_change_mask(const Thumbnail& before, const Thumbnail& after) {
  if (!thumbs_comparable(before, after)) return std::nullopt;
  const uint32_t w = after.width, h = after.height;
  // Column sums of three rows of differences, then the row sum of three columns.
  std::vector<int32_t> prev(w, 0), cur(w), next(w), col(w);
  std::vector<uint8_t> out(size_t(w) * h);
  auto diff_row = [&](uint32_t y, std::vector<int32_t>& row) {
    const uint8_t* a = &before.grey[size_t(y) * w];
    const uint8_t* b = &after.grey[size_t(y) * w];
    for (uint32_t x = 0; x < w; ++x) row[x] = int32_t(a[x]) - int32_t(b[x]);
  };
  diff_row(0, cur);
  for (uint32_t y = 0; y < h; ++y) {
    if (y + 1 < h)
      diff_row(y + 1, next);
    else
      std::fill(next.begin(), next.end(), 0);
    for (uint32_t x = 0; x < w; ++x) col[x] = prev[x] + cur[x] + next[x];
    uint8_t* o = &out[size_t(y) * w];
    for (uint32_t x = 0; x < w; ++x) {
      const int32_t s = col[x] + (x > 0 ? col[x - 1] : 0) + (x + 1 < w ? col[x + 1] : 0);
      o[x] = std::abs(s) > kStrongSum;
    }
    std::swap(prev, cur);
    std::swap(cur, next);
  }
  return out;
}

std::optional<Box> act_change_region(const ActContext& ctx, const Thumbnail& before, const Thumbnail& after) {
  if (!ctx.state.geometry) return std::nullopt;
  auto blobs = act_change_blobs(before, after, &ctx.state.ignore_mask);
  if (!blobs || blobs->empty()) return std::nullopt;
  const bool any_significant =
      std::any_of(blobs->begin(), blobs->end(), [](const ChangeBlob& b) { return b.significant(); });
  uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  for (const ChangeBlob& b : *blobs) {
    if (any_significant && !b.significant()) continue;
    x0 = std::min(x0, b.x0);
    y0 = std::min(y0, b.y0);
    x1 = std::max(x1, b.x1);
    y1 = std::max(y1, b.y1);
  }
  const uint32_t pw = ctx.state.geometry->picture_w, ph = ctx.state.geometry->picture_h;
  auto sx = [&](uint32_t v) { return int64_t(uint32_t(uint64_t(v) * pw) / after.width); };
  auto sy = [&](uint32_t v) { return int64_t(uint32_t(uint64_t(v) * ph) / after.height); };
  return Box{sx(x0), sy(y0), sx(x1), sy(y1)};
}

ChangeBaseline act_take_baseline(const ActContext& ctx, bool acting) {
  const std::string& id = ctx.session.id;
  ActState& st = ctx.state;
  ChangeBaseline base;
  base.counter = ctx.host.frame_counters(id);
  base.thumb = ctx.host.frame_thumbnail(id, kThumbSide);
  if (!base.thumb) return base;
  const bool moving = st.still_changing || (st.reference && act_screen_moved(*st.reference, *base.thumb, &st.ignore_mask));
  if (!acting || !moving) return base;
  MotionMask mask{std::vector<uint8_t>(base.thumb->grey.size(), 0), base.thumb->width, base.thumb->height};
  Thumbnail previous = *base.thumb;
  const uint64_t t0 = mono_us();
  while (mono_us() - t0 < kMotionWatchUs) {
    ctx.pause_us(kPollUs);
    auto counter = ctx.host.frame_counters(id);
    if (!counter || counter == base.counter) continue;
    base.counter = counter;
    auto t = ctx.host.frame_thumbnail(id, kThumbSide);
    if (!t) continue;
    if (thumbs_comparable(previous, *t) && mask.bits.size() == t->grey.size()) {
      const auto changes = act_pixel_changes(previous, *t, nullptr);
      for (size_t i = 0; i < changes.size(); ++i) mask.bits[i] |= changes[i];
    } else {
      mask = MotionMask{std::vector<uint8_t>(t->grey.size(), 0), t->width, t->height};
    }
    previous = std::move(*t);
  }
  // When too much moves, nothing can be told apart by ignoring it.
  if (count_marked(mask.bits) * 3 > mask.bits.size()) std::fill(mask.bits.begin(), mask.bits.end(), 0);
  st.ignore_mask = std::move(mask);
  base.thumb = std::move(previous);
  return base;
}

SettleOutcome act_settle_wait(const ActContext& ctx, const ChangeBaseline& baseline, const SettleLimits& limits,
                              const MotionMask* mask, uint32_t frame_number) {
  const std::string& id = ctx.session.id;
  const uint64_t t0 = mono_us();
  uint64_t t_confirm = 0;
  for (;;) {
    auto mark = ctx.host.frame_mark(id);
    if (!mark) return {Settle::session_gone, 0};
    if (frame_reached(*mark, frame_number)) {
      t_confirm = mono_us();
      break;
    }
    if (mono_us() - t0 >= limits.confirm_ms * 1000) return {Settle::not_confirmed, (mono_us() - t0) / 1000};
    ctx.pause_us(kConfirmPollUs);
  }
  std::optional<uint64_t> last = baseline.counter;
  std::optional<Thumbnail> latest;
  for (;;) {
    auto counter = ctx.host.frame_counters(id);
    if (!counter) return {Settle::session_gone, 0};
    if (counter != last) {
      last = counter;
      auto t = ctx.host.frame_thumbnail(id, kThumbSide);
      bool changed = true;
      if (t && baseline.thumb) {
        auto blobs = act_change_blobs(*baseline.thumb, *t, limits.any_change_counts ? nullptr : mask);
        if (blobs)
          changed = limits.any_change_counts
                        ? !blobs->empty()
                        : std::any_of(blobs->begin(), blobs->end(), [](const ChangeBlob& b) { return b.significant(); });
      }
      if (changed) {
        latest = std::move(t);
        break;
      }
    }
    const uint64_t since = mono_us() - t_confirm;
    if (since >= limits.first_change_ms * 1000) return {Settle::unchanged, since / 1000};
    ctx.pause_us(kPollUs);
  }
  uint64_t t_change = mono_us();
  for (;;) {
    ctx.pause_us(kPollUs);
    auto counter = ctx.host.frame_counters(id);
    if (!counter) return {Settle::session_gone, 0};
    if (counter != last) {
      last = counter;
      auto t = ctx.host.frame_thumbnail(id, kThumbSide);
      if (!t || !latest || act_screen_moved(*latest, *t, mask)) {
        latest = std::move(t);
        t_change = mono_us();
      }
    }
    const uint64_t now = mono_us();
    if (now - t_change >= limits.quiet_ms * 1000) return {Settle::settled, (now - t0) / 1000};
    if (now - t0 >= limits.cap_ms * 1000) return {Settle::still_changing, (now - t0) / 1000};
  }
}

tl::expected<ExpectCheck, Refusal> act_prepare_expect_change(const ActContext& ctx, const Box& box) {
  auto refuse = [](ToolErrorCode c, std::string m) { return tl::unexpected(Refusal{c, std::move(m)}); };
  if (!ctx.state.geometry)
    return refuse(ToolErrorCode::bad_request, "take a screenshot first: expect_change_in is in its pixels");
  const PictureGeometry& shot = *ctx.state.geometry;
  const auto [w, h] = act_screen_size(ctx.session);
  auto a = act_map_point(shot, w, h, box[0], box[1]);
  if (!a) return refuse(ToolErrorCode::bad_request, "expect_change_in: " + a.error());
  auto b = act_map_point(shot, w, h, box[2] - 1, box[3] - 1);
  if (!b) return refuse(ToolErrorCode::bad_request, "expect_change_in: " + b.error());
  if (w != shot.frame_w || h != shot.frame_h)
    return refuse(ToolErrorCode::bad_request,
                  "the screen size changed since your screenshot: take a new one, then give expect_change_in in its "
                  "pixels");
  ExpectCheck check;
  check.box = box;
  check.native = Region{uint32_t(std::max(a->x, 0)), uint32_t(std::max(a->y, 0)), uint32_t(std::max(b->x, 0)) + 1,
                        uint32_t(std::max(b->y, 0)) + 1};
  auto t = ctx.host.region_thumbnail(ctx.session.id, check.native, kRegionThumbSide);
  if (!t) return refuse(ToolErrorCode::session_closed, "no picture to check expect_change_in against");
  if (t->frame_w != shot.frame_w || t->frame_h != shot.frame_h)
    return refuse(ToolErrorCode::bad_request,
                  "the native picture changed its size since your screenshot: take a new one before expect_change_in");
  check.before = std::move(t->thumb);
  check.frame_w = t->frame_w;
  check.frame_h = t->frame_h;
  return check;
}

tl::expected<int, Refusal> act_watch_expect_change(const ActContext& ctx, const ExpectCheck& check) {
  const uint64_t t_start = mono_us();
  std::optional<std::vector<uint8_t>> kept;  // strongly changed pixels that stayed changed
  uint64_t t_kept = 0;
  bool gone = false;
  std::optional<uint64_t> last;
  bool first = true;
  for (;;) {
    if (auto r = act_check_may_act(ctx.session)) return tl::unexpected(std::move(*r));
    if (ctx.stopped()) return tl::unexpected(Refusal{ToolErrorCode::stopped, "the call was cancelled"});
    auto counter = ctx.host.frame_counters(ctx.session.id);
    if (!counter)
      return tl::unexpected(Refusal{ToolErrorCode::session_closed, "the session ended while checking expect_change_in"});
    if (first || counter != last) {
      first = false;
      last = counter;
      auto t = ctx.host.region_thumbnail(ctx.session.id, check.native, kRegionThumbSide);
      if (!t)
        return tl::unexpected(
            Refusal{ToolErrorCode::session_closed, "the picture is unavailable while checking expect_change_in"});
      std::optional<std::vector<uint8_t>> m;
      if (t->frame_w == check.frame_w && t->frame_h == check.frame_h) m = act_strong_change_mask(check.before, t->thumb);
      if (!m) return 3;
      if (kept) {
        for (size_t i = 0; i < kept->size(); ++i) (*kept)[i] &= (*m)[i];
        if (count_marked(*kept) <= kStrongPixels) {
          kept.reset();
          gone = true;
        }
      }
      if (!kept && count_marked(*m) > kStrongPixels) {
        kept = std::move(*m);
        t_kept = mono_us();
      }
    }
    const uint64_t now = mono_us();
    if (kept) {
      if (now - t_kept >= kExpectStayUs) return 0;
    } else if (now - t_start >= kExpectFirstUs) {
      return gone ? 2 : 1;
    }
    if (now - t_start >= kExpectLimitUs) return 2;
    ctx.pause_us(kPollUs);
  }
}

std::string act_expect_change_message(const Box& box, int kind, const json::Value* region) {
  const std::string b = "[" + std::to_string(box[0]) + ", " + std::to_string(box[1]) + ", " + std::to_string(box[2]) +
                        ", " + std::to_string(box[3]) + "]";
  if (kind == 3)
    return "the screen changed its size, expect_change_in " + b +
           " could not be checked: nothing after this action was sent; take a new screenshot";
  std::string out = kind == 2 ? "what changed inside expect_change_in " + b + " did not stay (a blinking caret?)"
                              : "nothing changed inside expect_change_in " + b;
  if (region)
    out += ", the screen changed at " + json::compact_text(*region);
  else
    out += ", the screen did not change at all";
  out += ": the input went to another window or field, or missed. Nothing after it was sent. Look at the "
         "screenshot: see where it went before anything else, and tell the user if it may have done harm";
  return out;
}

}  // namespace quil::agent
