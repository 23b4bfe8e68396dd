#pragma once
// The picture window's region as rectangles: the window's rectangle minus the parts of its corners
// outside their quarter ellipses, minus the app's holes (rounded rectangles). Rows with the same
// spans are merged into bands, so the rectangles come out y-x banded for the X shape extension.
//
//   RegionInput in{.w = 100, .h = 40, .radii = {30, 30, 30, 30}};   // each radius capped at 20
//   std::vector<RegionRect> r = region_spans(in);
// An empty result with `full` set means no region (the whole rectangle).
#include <vector>

namespace kvx::viewer {

struct RegionRect {
  int x, y, w, h;
};

struct Hole {
  double x, y, w, h, radius;  // device-independent pixels of the parent window
};

struct RegionInput {
  int win_x = 0, win_y = 0, w = 0, h = 0;  // device pixels, in the parent
  double scale = 1;
  double radii[4] = {0, 0, 0, 0};  // top-left, top-right, bottom-right, bottom-left (device-independent)
  std::vector<Hole> holes;
};

struct Region {
  bool full = false;  // no region: the whole window
  std::vector<RegionRect> rects;
};

Region region_spans(const RegionInput& in);
// The radius in device pixels as the region uses it.
int region_radius(const RegionInput& in, double r);

}  // namespace kvx::viewer
