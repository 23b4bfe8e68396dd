#pragma once
// The app shell as the engine façade needs it: events to the windows, and for the native views the
// main thread, the main window's X window and the file manager.
#include <memory>

#include "quil/desktop/engine/views.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// Events of the engine to every window, emitted on the main thread.
std::shared_ptr<EventEmitter> shell_event_emitter(std::weak_ptr<shell::Shell> shell);
std::shared_ptr<ViewShell> shell_views(std::weak_ptr<shell::Shell> shell);

}  // namespace quil::desktop
