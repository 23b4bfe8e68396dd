#pragma once
// The AI agent's overlay: a blue light along the picture's edges, the agent's pointer with its name
// tag, and a ring for each click. The render thread keeps an OverlayState and asks ovl_frame for the
// parameters of each frame at a time it hands in (seconds); ovl_draw_canvas draws them with cairo
// onto the BGRA canvas before it is presented. Lengths of shapes are device-independent units times
// the scale s; the agent's pointer positions are host picture pixels.
#include <cstdint>
#include <string>

#include "canvas.h"

namespace kvx::viewer {

struct Transition {
  double from = 0, to = 0, start = 0, duration = 0;
};

struct OverlayState {
  int active = 0, strong = 0, reduced_motion = 0;
  double became_active = 0;
  Transition light;
  int x = -1, y = -1;
  int first_position = 1;
  double glide_x = 0, glide_y = 0, glide_start = -1;
  Transition visibility;
  int last_clicks = 0;
  int ring = 0;
  double ring_start = 0, ring_x = 0, ring_y = 0;
};

struct OverlayFrame {
  double light = 0;
  double along = 0.42, across = 1, pulse = 1;
  int pointer_shown = 0;
  double pointer_x = 0, pointer_y = 0, pointer_visibility = 0;
  int ring_shown = 0;
  double ring_x = 0, ring_y = 0, ring_scale = 0, ring_opacity = 0;
  int rate_class = 0;  // 0, 1 or 2: the render thread waits 50, 33 or 16 ms
};

// Cubic Bezier easing from (0,0) to (1,1) with control points (x1,y1), (x2,y2).
double ease(double x1, double y1, double x2, double y2, double p);
double transition_value(const Transition& t, double now);

void ovl_state_init(OverlayState& s);
void ovl_update(OverlayState& s, int active, int strong, int x, int y, int clicks, int reduced_motion, double now);
OverlayFrame ovl_frame(const OverlayState& s, double now);

// The edge band's thickness for a placed picture of W x H window pixels.
double ovl_band(double W, double H, double s);

// Draws onto a W x H BGRA canvas; `placed` is the picture's rectangle in it. Nothing when the frame
// shows nothing. 0, or -1 when it could not draw.
int ovl_draw_canvas(uint8_t* canvas, int W, int H, const PlacedRect& placed, int pw, int ph, double s,
                    const OverlayFrame& f, const std::u16string& name);

}  // namespace kvx::viewer
