#pragma once
// The request window page's commands: incoming_window_ready, incoming_window_present, incoming_resize
// (sync: on the main thread).
#include <memory>

#include "quil/desktop/incoming_window/incoming_window.h"
#include "quil/desktop/lib/dispatcher.h"

namespace quil::desktop {

void incoming_commands_register(Dispatcher& d, std::shared_ptr<IncomingWindow> window);

}  // namespace quil::desktop
