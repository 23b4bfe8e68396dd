#include "input_map.h"

#include <algorithm>
#include <cmath>

namespace kvx::viewer {

std::optional<PicturePoint> view_map_point(int pw, int ph, int ww, int wh, int x, int y, bool button_held) {
  if (pw <= 0 || ph <= 0 || ww <= 0 || wh <= 0) return std::nullopt;
  const double s = std::min(double(ww) / pw, double(wh) / ph);
  double px = std::floor((x - (ww - pw * s) / 2) / s);
  double py = std::floor((y - (wh - ph * s) / 2) / s);
  if (!button_held) {
    if (px < 0 || py < 0 || px > pw - 1 || py > ph - 1) return std::nullopt;
  } else {
    px = std::clamp(px, 0.0, double(pw - 1));
    py = std::clamp(py, 0.0, double(ph - 1));
  }
  return PicturePoint{int32_t(px), int32_t(py)};
}

int32_t wheel_steps(WindowInput& w, bool horizontal, int32_t speed, int32_t delta) {
  double& acc = horizontal ? w.wheel_acc_h : w.wheel_acc_v;
  acc += speed * (delta / 120.0) / 1000.0;
  const double n = std::trunc(acc);
  acc -= n;
  return int32_t(n);
}

int32_t wheel_speed_value(double multiplier) {
  if (!(multiplier >= 0.1)) multiplier = 0.1;  // NaN too
  if (multiplier > 10) multiplier = 10;
  return int32_t(multiplier * 1000 + 0.5);
}

std::vector<InputEvent> release_buttons(WindowInput& w) {
  std::vector<InputEvent> out;
  for (int b = 1; b <= 5; ++b) {
    if (!(w.button_mask & (1u << b))) continue;
    InputEvent e{};
    e.kind = 1;
    e.x = kNoPoint;
    e.y = kNoPoint;
    e.button = b;
    e.pressed = 0;
    out.push_back(e);
  }
  w.button_mask = 0;
  return out;
}

}  // namespace kvx::viewer
