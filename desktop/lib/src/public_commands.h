#pragma once
// Registers the bodies of the update, notes, status, download-link and backup-codes commands.
#include <functional>

#include "quil/desktop/lib/dispatcher.h"
#include "quil/desktop/status/status.h"
#include "quil/desktop/updates/updates.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// The managed state these commands share: `Updates` and the status client.
struct PublicState {
  Updates updates;
  StatusClient status;
  std::function<void()> restart;  // after an install
};

// The application's data folder (places::app_data()).
std::filesystem::path places_app_data();

void public_commands_register(Dispatcher& d, PublicState& state, shell::Shell* shell);

}  // namespace quil::desktop
