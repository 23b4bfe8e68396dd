#pragma once
// The walk of the window in front for an inspection: breadth first over the control view (elements
// that are shown and enabled, with elements that are not standing aside for their children), with
// one property read per element, the limits of inspect.h, and the child-window fallback for
// programs whose controls are plain child windows.
#include <cstdint>

#include "inspect.h"
#include "uia_session.h"

namespace kvx::host {

// -1 when the walk could not start, 1 when the program timed out, else 0.
int uia_walk_window(UiaSession* s, uint64_t window, InspectWalk* w, int include_offscreen);
// uia_walk_window without off-screen elements.
int uia_walk_front_window(UiaSession* s, uint64_t window, InspectWalk* w);
// Lists one element read as `p`; the result of inspect_add_element.
int uia_read_tree_element(UiaSession* s, InspectWalk* w, int parent, quil::uia::Element& e,
                          const quil::uia::Props& p);

}  // namespace kvx::host
