#include "quil/desktop/session_pill/private_window.h"

#include <algorithm>
#include <cmath>

namespace quil::desktop {

std::string private_window_init_script(std::string_view global, const json::Value& payload) {
  return "window." + std::string(global) + " = " + json::compact_text(payload) + ";";
}

shell::WindowSpec private_window_spec(std::string label, std::string_view global, const json::Value& payload,
                                      std::string title, int width, int height) {
  shell::WindowSpec w;
  w.label = std::move(label);
  w.page = "index.html";
  w.init_script = private_window_init_script(global, payload);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.window_class = std::string(kPrivateWindowClass);
  w.visible = false;
  w.decorated = false;
  w.shadow = false;
  w.transparent = true;
  w.always_on_top = true;
  w.focused = false;
  w.all_workspaces = true;
  return w;
}

tl::expected<void, std::string> window_exclude_capture_and_show(const PrivateWindowEnv& env, shell::Shell& sh,
                                                                std::string_view label) {
  auto excluded = env.exclude ? env.exclude(sh, label) : sh.window_exclude_from_capture(label);
  if (!excluded) {
    (void)sh.window_hide(label);
    if (env.log) env.log("web", excluded.error());
    return tl::unexpected(std::move(excluded.error()));
  }
  return sh.window_show(label);
}

namespace {

constexpr double kCoordLimit = 100000;
constexpr size_t kMaxRects = 16384;

double held(double v) { return std::isfinite(v) ? std::clamp(v, -kCoordLimit, kCoordLimit) : 0.0; }

}  // namespace

std::vector<shell::RegionRect> input_region_rects(const std::vector<std::array<double, 5>>& rectangles,
                                                  const shell::Shell::PagePlace& place) {
  std::vector<shell::RegionRect> out;
  const double k = std::isfinite(place.ratio) && place.ratio > 0 && place.ratio < 16 ? place.ratio : 1.0;
  for (const auto& r : rectangles) {
    const double w = held(r[2]), h = held(r[3]);
    if (!(w > 0) || !(h > 0)) continue;
    // Whole physical pixels covering the rectangle.
    const int left = int(std::floor(place.x + held(r[0]) * k)), top = int(std::floor(place.y + held(r[1]) * k));
    const int right = int(std::ceil(place.x + (held(r[0]) + w) * k)), bottom = int(std::ceil(place.y + (held(r[1]) + h) * k));
    const int pw = right - left, ph = bottom - top;
    if (pw <= 0 || ph <= 0) continue;
    double radius = std::isfinite(r[4]) ? std::max(0.0, r[4]) * k : 0.0;
    radius = std::min({radius, pw / 2.0, ph / 2.0});
    const int band = out.size() >= kMaxRects ? 0 : int(std::ceil(radius));
    if (band == 0) {
      out.push_back({left, top, pw, ph});
      continue;
    }
    // Row j of the top band (and its mirror at the bottom) is inset where the corner's circle,
    // measured at the row's middle, leaves the rectangle.
    auto inset = [&](int j) {
      const double dy = radius - (j + 0.5);
      if (dy <= 0) return 0;
      return int(std::ceil(radius - std::sqrt(std::max(0.0, radius * radius - dy * dy))));
    };
    std::vector<shell::RegionRect> bottom_rows;
    for (int j = 0; j < band;) {
      const int in = inset(j);
      int n = 1;
      while (j + n < band && inset(j + n) == in) ++n;
      out.push_back({left + in, top + j, pw - 2 * in, n});
      bottom_rows.push_back({left + in, bottom - j - n, pw - 2 * in, n});
      j += n;
    }
    if (ph > 2 * band) out.push_back({left, top + band, pw, ph - 2 * band});
    out.insert(out.end(), bottom_rows.rbegin(), bottom_rows.rend());
  }
  return out;
}

std::pair<double, double> page_point(double x, double y, const shell::Shell::PagePlace& place) {
  const double k = std::isfinite(place.ratio) && place.ratio > 0 && place.ratio < 16 ? place.ratio : 1.0;
  return {(x - place.x) / k, (y - place.y) / k};
}

std::optional<std::pair<double, double>> window_page_pointer(shell::Shell& sh, std::string_view label) {
  auto place = sh.window_page_place(label);
  auto at = place ? sh.window_pointer(label) : std::nullopt;
  if (!at) return std::nullopt;
  return page_point(at->first, at->second, *place);
}

tl::expected<void, std::string> window_apply_input_region(shell::Shell& sh, std::string_view label,
                                                          const std::vector<std::array<double, 5>>& rectangles) {
  auto place = sh.window_page_place(label);
  if (!place) return tl::unexpected("window not found: " + std::string(label));
  return sh.window_set_input_region(label, input_region_rects(rectangles, *place));
}

}  // namespace quil::desktop
