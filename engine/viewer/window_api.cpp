// The window functions of the public interface (the app's window thread).
#include <X11/Xlib.h>

#include <cmath>

#include "viewer_internal.h"
#include "x_window.h"

using namespace kvx::viewer;

extern "C" {

void view_create_window(ViewerEngine* v, uint64_t parent, double x, double y, double width, double height) {
  if (!v) return;
  if (parent == 0 || !(width > 0) || !(height > 0)) {
    if (v->window) window_hide(v);
    return;
  }
  if (!v->window && !window_create(v, parent)) return;
  // Pixels of the parent as they stand: only the app knows how its own units (a page's CSS pixels,
  // its zoom, the toolkit's scale) map onto its window, so it converts before calling.
  v->win_x = int(std::lround(x));
  v->win_y = int(std::lround(y));
  v->win_w = std::max(1, int(std::lround(width)));
  v->win_h = std::max(1, int(std::lround(height)));
  window_place(v, v->win_x, v->win_y, v->win_w, v->win_h);
  window_cut_region(v);
  v->render_wake.set();
}

void view_focus(ViewerEngine* v) {
  if (v && v->window) window_focus(v);
}

void view_wake(ViewerEngine* v) {
  if (v && v->window) window_post_refresh(*v->window);
}

void view_set_corner_radii(ViewerEngine* v, double top_left, double top_right, double bottom_right,
                           double bottom_left) {
  if (!v) return;
  v->radii[0] = top_left;
  v->radii[1] = top_right;
  v->radii[2] = bottom_right;
  v->radii[3] = bottom_left;
  window_cut_region(v);
}

void view_set_window_holes(const double* holes, int32_t count, int32_t open) {
  set_window_holes(holes, count, open);
}

}  // extern "C"
