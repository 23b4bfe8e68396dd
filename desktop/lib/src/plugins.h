#pragma once
// The shell's own operations that the page may call by name beside the commands ("plugin:<group>|<op>"):
// events between the windows and window dragging (every window), and start with the system,
// notifications, the URL opener, the dialogs and the window's own actions (the window "main" only).
//
//   plugin:event|emit_to         {"target": label, "event": text, "payload"?: any}   to that window's page
//   plugin:window|start_dragging                                                    moves the calling window
//   plugin:window|show, plugin:window|unminimize, plugin:window|set_focus            on the main window
//   plugin:window|is_maximized                                                      true or false (main window)
//   plugin:autostart|enable, plugin:autostart|disable, plugin:autostart|is_enabled
//   plugin:notification|notify   {"title": text, "body": text}
//   plugin:opener|open_url       {"url": text}   within the opener's scope
//   plugin:dialog|save           {"title"?: text, "defaultPath"?: text}   the chosen path or null
//   plugin:dialog|open           {"title"?: text, "directory": true}      a folder's path or null
#include <string>
#include <string_view>

#include "quil/desktop/lib/dispatcher.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// Whether the opener may hand this address to the system: the product's web site (any path under it),
// the donation pages, the web view runtime's download page, and "x-apple.systempreferences:*".
bool opener_in_scope(std::string_view url);

// Answers a "plugin:" operation; false (nothing answered) for any other name.
bool plugin_invoke(const Invocation& inv, Responder& r, shell::Shell* shell);

}  // namespace quil::desktop
