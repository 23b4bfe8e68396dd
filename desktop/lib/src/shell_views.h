#pragma once
// The app shell as the native views need it (the engine's events go through engine_commands).
#include <memory>

#include "quil/desktop/engine/views.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// The main thread, the main window's X window and the file manager, for the native views.
std::shared_ptr<ViewShell> shell_views(std::weak_ptr<shell::Shell> shell);

}  // namespace quil::desktop
