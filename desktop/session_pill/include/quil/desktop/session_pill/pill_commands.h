#pragma once
// The front end's commands of the private windows that are not the request window's own:
// show_session_pill, hide_session_pill, pill_resize and pill_pointer, and the two input-region commands.
#include <memory>

#include "quil/desktop/lib/dispatcher.h"
#include "quil/desktop/session_pill/pill.h"

namespace quil::desktop {

void pill_commands_register(Dispatcher& d, std::shared_ptr<SessionPill> pill);

// show_session_pill's step from the payload's text: the JSON reader's text when it is not JSON.
tl::expected<void, std::string> pill_show_text(SessionPill& pill, shell::Shell& sh, std::string_view payload);

}  // namespace quil::desktop
