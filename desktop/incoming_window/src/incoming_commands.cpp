#include "quil/desktop/incoming_window/incoming_commands.h"

namespace quil::desktop {

void incoming_commands_register(Dispatcher& d, std::shared_ptr<IncomingWindow> window) {
  d.set_body("incoming_window_ready", [window](const CommandArgs& a) -> CommandResult {
    auto r = window->ready(a.window());
    if (!r) return command_failure(std::move(r.error()));
    return std::move(*r);
  });
  d.set_body("incoming_window_present", [window](const CommandArgs& a) -> CommandResult {
    auto r = window->present(a.window(), a.value("windowRevision")->as_string());
    if (!r) return command_failure(std::move(r.error()));
    return json::Value();
  });
  d.set_body("incoming_resize", [window](const CommandArgs& a) -> CommandResult {
    auto sh = window->env().shell.lock();
    if (!sh) return command_failure("no request window");
    auto r = window->resize(*sh, a.value("height")->number());
    if (!r) return command_failure(std::move(r.error()));
    return json::Value();
  });
}

}  // namespace quil::desktop
