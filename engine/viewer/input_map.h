#pragma once
// The picture window's input arithmetic, free of windows and endpoints: window points to picture
// points, wheel notches to whole wheel steps, and what to release when the window loses the focus.
// The window's thread owns a WindowInput; the functions return the events to send and the caller
// queues them (view_queue_input).
#include <cstdint>
#include <optional>
#include <vector>

#include "korvex/engine.h"

namespace kvx::viewer {

constexpr int32_t kNoPoint = 0xFFFF;

struct PicturePoint {
  int32_t x, y;
};

// The window shows the pw x ph picture scaled uniformly and centred in ww x wh. Without a held button
// a point outside the picture gives none; with one it is clamped to the picture's edge.
std::optional<PicturePoint> view_map_point(int pw, int ph, int ww, int wh, int x, int y, bool button_held);

struct WindowInput {
  uint32_t button_mask = 0;  // bit b: button b (1..5) is held and was sent pressed
  int outside = 0;           // the pointer left the picture with the left button held
  double wheel_acc_v = 0, wheel_acc_h = 0;
};

// One wheel message: `speed` is the multiplier x 1000, `delta` the message's wheel delta (120 a
// notch). The whole steps to send now (0: nothing); the remainder stays for the next message.
int32_t wheel_steps(WindowInput& w, bool horizontal, int32_t speed, int32_t delta);

// Clamps a wheel multiplier to 0.1..10 and stores it as x 1000, rounded.
int32_t wheel_speed_value(double multiplier);

// The button releases for everything held, in button order, at no point of the picture (the host
// releases where its pointer is), and forgets them.
std::vector<InputEvent> release_buttons(WindowInput& w);

}  // namespace kvx::viewer
