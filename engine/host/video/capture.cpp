#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quil::hostvideo {

void cap_dirty_add(ChangedRects& list, int rotation, int left, int top, int right, int bottom) {
  if (list.everything || left >= right || top >= bottom) return;
  if (rotation != 0 || int(list.rects.size()) >= kMaxChangedRects) {
    list.everything = true;
    list.rects.clear();
    return;
  }
  list.rects.push_back({left, top, right, bottom});
}

bool cap_monitor_order(const CapturedMonitor& a, const CapturedMonitor& b) {
  const bool a0 = a.rect.left == 0 && a.rect.top == 0;
  const bool b0 = b.rect.left == 0 && b.rect.top == 0;
  if (a0 != b0) return a0;
  if (a.rect.left != b.rect.left) return a.rect.left < b.rect.left;
  return a.rect.top < b.rect.top;
}

void cap_screen_close(CaptureState& cap, CaptureSource& src) {
  if (cap.open) src.close();
  cap.open = false;
}

int cap_screen_open(CaptureState& cap, CaptureSource& src, int display, OpenReport* report) {
  cap_screen_close(cap, src);
  cap.monitors = src.monitors();
  if (cap.monitors.size() > size_t(kMaxMonitors)) cap.monitors.resize(kMaxMonitors);
  std::stable_sort(cap.monitors.begin(), cap.monitors.end(), cap_monitor_order);
  const CaptureRect whole = src.virtual_screen();
  int d = display;
  if (d != -1 && (d < 0 || d >= int(cap.monitors.size()))) d = 0;
  if (cap.monitors.empty()) cap.monitors.push_back({-1, {0, 0, whole.width(), whole.height()}});
  const CaptureRect rect = d == -1 ? whole : cap.monitors[size_t(d)].rect;
  // Even sizes only: odd monitors are captured one pixel narrower or shorter.
  const CaptureRect even{rect.left, rect.top, rect.left + (rect.width() & ~1), rect.top + (rect.height() & ~1)};
  if (even.width() < 2 || even.height() < 2) return -1;
  int rotation = 0;
  if (src.open(even, &rotation) != 0) return -1;
  cap.open = true;
  cap.rect = even;
  cap.rotation = rotation & 3;
  cap.width = even.width();
  cap.height = even.height();
  cap.raw_width = cap.rotation % 2 ? cap.height : cap.width;
  cap.raw_height = cap.rotation % 2 ? cap.width : cap.height;
  cap.display = d;
  cap.frame.assign(size_t(cap.width) * size_t(cap.height) * 4, 0);
  cap.has_picture = false;
  cap.changed.clear();
  cap.changed.everything = true;
  cap.changed_area = 0;
  if (report) {
    report->display = d;
    report->monitor_count = int(cap.monitors.size());
    char line[160];
    std::snprintf(line, sizeof line, "screen %dx%d (%s of %d) via %s, turned %d degrees", cap.width, cap.height,
                  d == -1 ? "all" : d == 0 ? "the main one" : "another", int(cap.monitors.size()), src.method(),
                  90 * cap.rotation);
    report->log_line = line;
  }
  return 0;
}

void cap_rotate_copy(const SourceImage& in, int rotation, uint8_t* out, int out_w, int out_h) {
  const int W = in.width, H = in.height;
  constexpr int B = 64;
  for (int by = 0; by < out_h; by += B)
    for (int bx = 0; bx < out_w; bx += B)
      for (int y = by; y < std::min(by + B, out_h); ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(out + size_t(y) * size_t(out_w) * 4);
        for (int x = bx; x < std::min(bx + B, out_w); ++x) {
          int sx = x, sy = y;
          switch (rotation) {
            case 1: sx = y, sy = H - 1 - x; break;
            case 2: sx = W - 1 - x, sy = H - 1 - y; break;
            case 3: sx = W - 1 - y, sy = x; break;
            default: break;
          }
          uint32_t px = 0;
          if (sx >= 0 && sx < W && sy >= 0 && sy < H) std::memcpy(&px, in.pixels + size_t(sy) * in.pitch + size_t(sx) * 4, 4);
          row[x] = px;
        }
      }
}

int cap_screen_grab(CaptureState& cap, CaptureSource& src, int wait_ms) {
  if (!cap.open) return -1;
  SourceImage img;
  ChangedRects raw;
  const int got = src.grab(wait_ms, &img, &raw);
  if (got != 1) return got;
  if (img.pixels == nullptr || img.width < 1 || img.height < 1) return -1;
  const double whole = double(cap.width) * cap.height;
  if (cap.rotation != 0) {
    cap_rotate_copy(img, cap.rotation, cap.frame.data(), cap.width, cap.height);
    cap_dirty_add(cap.changed, cap.rotation, 0, 0, cap.width, cap.height);
    cap.changed_area = whole;
    cap.has_picture = true;
    return 1;
  }
  const size_t out_pitch = size_t(cap.width) * 4;
  const int cw = std::min(cap.width, img.x + img.width), ch = std::min(cap.height, img.y + img.height);
  auto copy_rect = [&](const CaptureRect& r) {
    for (int y = r.top; y < r.bottom; ++y)
      std::memcpy(cap.frame.data() + size_t(y) * out_pitch + size_t(r.left) * 4,
                  img.pixels + size_t(y - img.y) * img.pitch + size_t(r.left - img.x) * 4, size_t(r.width()) * 4);
  };
  if (img.x != 0 || img.y != 0) {
    // A part only: what lies outside it was not read.
    if (raw.everything) return -1;
  }
  if (!cap.has_picture || raw.everything) {
    copy_rect({0, 0, cw, ch});
    cap.changed.rects.clear();
    cap.changed.everything = true;
    cap.changed_area = whole;
  } else {
    double area = 0;
    for (const CaptureRect& r : raw.rects) {
      const CaptureRect c{std::max(r.left, img.x), std::max(r.top, img.y), std::min(r.right, cw), std::min(r.bottom, ch)};
      if (c.left >= c.right || c.top >= c.bottom) continue;
      copy_rect(c);
      cap_dirty_add(cap.changed, 0, c.left, c.top, c.right, c.bottom);
      area += double(c.width()) * c.height();
    }
    if (area == 0) return 0;  // damage outside the captured area
    cap.changed_area = std::min(area, whole);
  }
  cap.has_picture = true;
  return 1;
}

}  // namespace quil::hostvideo
