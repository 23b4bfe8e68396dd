#include "fake_source.h"

#include <algorithm>
#include <cstring>

namespace quil::hostvideo {

void FakeCaptureSource::set_picture(const std::vector<uint8_t>& upright, int w, int h) {
  const bool turn = rotation % 2 != 0;
  raw_w = turn ? h : w;
  raw_h = turn ? w : h;
  raw.assign(size_t(raw_w) * raw_h * 4, 0);
  // Inverse of the capture's rotated copy: the raw pixel each picture pixel comes from gets its value.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sx = x, sy = y;
      switch (rotation) {
        case 1: sx = y, sy = raw_h - 1 - x; break;
        case 2: sx = raw_w - 1 - x, sy = raw_h - 1 - y; break;
        case 3: sx = raw_w - 1 - y, sy = x; break;
        default: break;
      }
      std::memcpy(&raw[(size_t(sy) * raw_w + sx) * 4], &upright[(size_t(y) * w + x) * 4], 4);
    }
  pending.clear();
  pending.everything = true;
  dirty = true;
}

void FakeCaptureSource::fill(int left, int top, int right, int bottom, uint32_t bgra) {
  const int r = std::min(right, raw_w), b = std::min(bottom, raw_h);
  for (int y = std::max(top, 0); y < b; ++y)
    for (int x = std::max(left, 0); x < r; ++x) std::memcpy(&raw[(size_t(y) * raw_w + x) * 4], &bgra, 4);
  // Reported as given: the capture clips what the source says.
  cap_dirty_add(pending, 0, left, top, right, bottom);
  dirty = true;
}

int FakeCaptureSource::open(const CaptureRect& rect, int* rot) {
  ++opens;
  if (fail_opens > 0) {
    --fail_opens;
    return -1;
  }
  opened = rect;
  if (rot) *rot = rotation;
  // Like a real source, the first grab after an open hands out the whole picture.
  if (!raw.empty()) {
    pending.clear();
    pending.everything = true;
    dirty = true;
  }
  return 0;
}

int FakeCaptureSource::grab(int, SourceImage* image, ChangedRects* changed) {
  ++grabs;
  int answer = dirty ? 1 : 0;
  if (!grab_script.empty()) {
    answer = grab_script.front();
    grab_script.pop_front();
  }
  if (answer != 1) return answer;
  if (raw.empty()) return -1;
  image->pixels = raw.data();
  image->width = raw_w;
  image->height = raw_h;
  image->pitch = size_t(raw_w) * 4;
  if (changed) *changed = pending;
  if (!dirty && changed) changed->everything = true;
  pending.clear();
  dirty = false;
  return 1;
}

std::vector<uint8_t> FakeCaptureSource::paint_desktop(int width, int* height) {
  ++paints;
  if (no_desktop || whole.width() < 1 || width < 1) return {};
  *height = (width * whole.height() / whole.width()) & ~1;
  std::vector<uint8_t> out(size_t(width) * size_t(*height) * 4);
  for (size_t i = 0; i < out.size(); i += 4) std::memcpy(&out[i], &desktop_colour, 4);
  return out;
}

}  // namespace quil::hostvideo
