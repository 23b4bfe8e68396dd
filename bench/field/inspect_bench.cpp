// The inspection of a GTK window with 500 buttons (503 elements and their containers) through
// AT-SPI, beside the yardstick: a bare libatspi walk of the same tree in the same order, reading the
// same properties (role, name, states, screen extents, children) of as many elements as the
// inspection visited. Reported: milliseconds per walk and microseconds per element of both, and
// their ratio (goal: at most 1.2).
//
// Usage: inspect_bench [--rounds N]
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include "a11y_bus.h"
#include "xvfb.h"
// clang-format on
#undef Status
#include "field_read.h"
#include "inspect_walk.h"
#include "korvex/engine.h"
#include "quil/platform/desktop.h"

namespace {

using clk = std::chrono::steady_clock;
double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

// The yardstick: breadth first from the front program's first frame, `limit` elements.
int bare_walk(int limit) {
  AtspiAccessible* desk = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desk, nullptr);
  AtspiAccessible* app = atspi_accessible_get_child_at_index(desk, apps - 1, nullptr);
  std::deque<AtspiAccessible*> queue{atspi_accessible_get_child_at_index(app, 0, nullptr)};
  int visits = 0;
  while (!queue.empty()) {
    AtspiAccessible* a = queue.front();
    queue.pop_front();
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
      if (!c) continue;
      if (visits < limit) {
        ++visits;
        atspi_accessible_get_role(c, nullptr);
        g_free(atspi_accessible_get_name(c, nullptr));
        g_object_unref(atspi_accessible_get_state_set(c));
        g_free(atspi_component_get_extents(ATSPI_COMPONENT(c), ATSPI_COORD_TYPE_SCREEN, nullptr));
        queue.push_back(c);
      } else {
        g_object_unref(c);
      }
    }
    g_object_unref(a);
  }
  g_object_unref(app);
  g_object_unref(desk);
  return visits;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  quil::testing::Xvfb x;
  std::string why = x.start("1280x800x24");
  quil::testing::A11yBus bus;
  if (why.empty()) why = bus.start(x.display());
  if (why.empty()) why = bus.start_window({QUIL_FIELD_WINDOW, "--buttons", "500"});
  if (!why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  auto desk = quil::desk::open_x11_desktop(x.display().c_str());
  kvx::host::UiaSession s;
  s.client = quil::uia::open_atspi_client(x.display().c_str(), 500);
  s.timeout_ms = 500;
  s.clock = clock_now_us;
  if (!desk || !s.client) {
    std::fprintf(stderr, "no desktop or no accessibility client\n");
    return 1;
  }
  uint64_t front = 0;
  for (int i = 0; i < 100 && !front; ++i) {
    front = desk->focus_window();
    if (!front) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto field = std::make_unique<kvx::host::FieldInfo>();
  kvx::host::uia_read_focused_field(&s, front, field.get());  // the first contact, as the field thread makes it
  double ours = 0, bare = 0;
  long visits_ours = 0, visits_bare = 0;
  int listed = 0;
  for (int r = 0; r < rounds; ++r) {
    std::unique_ptr<kvx::host::InspectWalk> w(kvx::host::inspect_walk_new());
    kvx::host::InspectTransform t;
    t.screen_w = 1280, t.screen_h = 800, t.pic_w = 1280, t.pic_h = 800;
    kvx::host::inspect_walk_init(w.get(), t, nullptr, clock_now_us());
    auto t0 = clk::now();
    kvx::host::uia_walk_front_window(&s, front, w.get());
    ours += ms_since(t0);
    visits_ours += w->visits;
    listed = w->count;
    t0 = clk::now();
    visits_bare += bare_walk(w->visits);
    bare += ms_since(t0);
  }
  const double per_ours = ours * 1000 / double(visits_ours), per_bare = bare * 1000 / double(visits_bare);
  std::printf("inspection of 500 buttons: %.1f ms a walk, %ld elements visited, %d listed, %.0f us an element\n",
              ours / rounds, visits_ours / rounds, listed, per_ours);
  std::printf("bare libatspi walk:        %.1f ms a walk, %ld elements, %.0f us an element\n", bare / rounds,
              visits_bare / rounds, per_bare);
  std::printf("ratio (goal <= 1.2): %.2f\n", per_ours / per_bare);
  return 0;
}
