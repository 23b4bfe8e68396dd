#pragma once
// The window in front across an approval: when the person approves a request in the app's own
// window, the window that was in front before comes back when the session starts, so the viewer
// does not start by looking at (and typing into) the app.
#include "game_front.h"
#include "host_core.h"
#include "quil/platform/desktop.h"
#include "quil/platform/front_window.h"

namespace kvx::host {

// At an approval: remembers the window in front unless it is this process's own.
void remember_front_window(HostCore& core, quil::desk::Desktop& d);
// At session start, when the app's own window is in front: brings the remembered window back
// (when it is still usable and not another user's) and forgets it.
void restore_front_window(HostCore& core, quil::desk::Desktop& d, HostLink& link);

// The window in front as game detection wants it; false when there is none, or it belongs to no
// process or to this one.
bool front_window_of(quil::desk::FrontReader& reader, FrontWindow& out);

}  // namespace kvx::host
