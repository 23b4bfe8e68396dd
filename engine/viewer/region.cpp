#include "region.h"

#include <algorithm>
#include <cmath>

namespace kvx::viewer {

namespace {

// Whether the pixel (px, py) lies in the ellipse with bounding box (l, t, r, b): its centre is tested.
bool in_ellipse(double l, double t, double r, double b, int px, int py) {
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = (r - l) / 2, ry = (b - t) / 2;
  if (rx <= 0 || ry <= 0) return false;
  const double dx = (px + 0.5 - cx) / rx, dy = (py + 0.5 - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

struct Span {
  int a, b;  // [a, b)
};

void subtract(std::vector<Span>& spans, int a, int b) {
  if (a >= b) return;
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (b <= s.a || a >= s.b) {
      out.push_back(s);
      continue;
    }
    if (s.a < a) out.push_back({s.a, a});
    if (b < s.b) out.push_back({b, s.b});
  }
  spans.swap(out);
}

// The columns of row y inside a rounded rectangle [l, r) x [t, b) with corner ellipse d x d.
Span rounded_row(int l, int t, int r, int b, int d, int y) {
  if (d <= 0) return {l, r};
  const int half = std::min({d / 2, (r - l) / 2, (b - t) / 2});
  int a = l, e = r;
  if (y < t + half || y >= b - half) {
    const double et = y < t + half ? t : b - d;
    while (a < l + half && !in_ellipse(l, et, l + d, et + d, a, y)) ++a;
    while (e > r - half && !in_ellipse(r - d, et, r, et + d, e - 1, y)) --e;
  }
  return {a, e};
}

}  // namespace

int region_radius(const RegionInput& in, double r) {
  const int cap = std::min(in.w, in.h) / 2;
  return std::min(int(std::lround(in.scale * r)), cap);
}

Region region_spans(const RegionInput& in) {
  Region out;
  if (in.w <= 0 || in.h <= 0) return out;
  const int W = in.w, H = in.h;
  int r[4];
  bool any_radius = false;
  for (int i = 0; i < 4; ++i) {
    r[i] = std::max(0, region_radius(in, in.radii[i]));
    any_radius |= r[i] > 0;
  }
  if (in.holes.empty() && !any_radius) {
    out.full = true;
    return out;
  }
  struct HolePx {
    int x, y, w, h, d;
  };
  std::vector<HolePx> holes;
  for (const Hole& h : in.holes) {
    HolePx p{int(std::lround(in.scale * h.x)) - in.win_x, int(std::lround(in.scale * h.y)) - in.win_y,
             int(std::lround(in.scale * h.w)), int(std::lround(in.scale * h.h)),
             int(std::lround(in.scale * h.radius * 2))};
    if (p.x >= W || p.y >= H || p.x + p.w <= 0 || p.y + p.h <= 0) continue;
    holes.push_back(p);
  }
  std::vector<Span> prev;
  for (int y = 0; y < H; ++y) {
    std::vector<Span> spans{{0, W}};
    // Corners: the part of each r x r square outside its quarter ellipse.
    if (r[0] > 0 && y < r[0]) {
      int x = 0;
      while (x < r[0] && !in_ellipse(0, 0, 2 * r[0] + 1, 2 * r[0] + 1, x, y)) ++x;
      subtract(spans, 0, x);
    }
    if (r[1] > 0 && y < r[1]) {
      int x = W;
      while (x > W - r[1] && !in_ellipse(W - 2 * r[1], 0, W + 1, 2 * r[1] + 1, x - 1, y)) --x;
      subtract(spans, x, W);
    }
    if (r[2] > 0 && y >= H - r[2]) {
      int x = W;
      while (x > W - r[2] && !in_ellipse(W - 2 * r[2], H - 2 * r[2], W + 1, H + 1, x - 1, y)) --x;
      subtract(spans, x, W);
    }
    if (r[3] > 0 && y >= H - r[3]) {
      int x = 0;
      while (x < r[3] && !in_ellipse(0, H - 2 * r[3], 2 * r[3] + 1, H + 1, x, y)) ++x;
      subtract(spans, 0, x);
    }
    // A hole is its box's pixels, no more: spans end before their last column already, and a column
    // and a row more would show the page's edge below the panel (a dark line under a toast).
    for (const HolePx& h : holes) {
      if (y < h.y || y >= h.y + h.h) continue;
      const Span s = rounded_row(h.x, h.y, h.x + h.w, h.y + h.h, h.d, y);
      subtract(spans, std::max(0, s.a), std::min(W, s.b));
    }
    // Merge with the band above when its spans are the same.
    const bool same = y > 0 && spans.size() == prev.size() &&
                      std::equal(spans.begin(), spans.end(), prev.begin(),
                                 [](const Span& a, const Span& b) { return a.a == b.a && a.b == b.b; });
    if (same) {
      for (size_t i = out.rects.size() - spans.size(); i < out.rects.size(); ++i) ++out.rects[i].h;
    } else {
      for (const Span& s : spans) out.rects.push_back({s.a, y, s.b - s.a, 1});
    }
    prev = std::move(spans);
  }
  return out;
}

}  // namespace kvx::viewer
