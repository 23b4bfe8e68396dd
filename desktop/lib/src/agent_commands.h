#pragma once
// The front end's agent commands (mcp_*): the status and access switches, approvals and open
// requests, take-control and give-back, the journal, the snippet, and the AI-client set-up.
#include <filesystem>
#include <functional>
#include <optional>

#include "quil/agent/install.h"
#include "quil/agent/server.h"
#include "quil/desktop/lib/dispatcher.h"

namespace quil::desktop {

// The set-up environment of this run; none: set-up is not offered on this system.
using SetupEnvSource = std::function<std::optional<agent::SetupEnv>()>;

// The installed program's path: the running one, or where it is installed again when an update moved
// the running one aside (updater::installed_program). None when the system cannot tell.
std::optional<std::filesystem::path> installed_self();

// This program's set-up environment: $HOME, the bridge beside the installed program, the resource
// folder beside it ("resources", or $QUIL_RESOURCE_DIR), and $PATH's folders.
std::optional<agent::SetupEnv> agent_setup_env();
// The same for the program running from `self`.
std::optional<agent::SetupEnv> agent_setup_env_for(const std::optional<std::filesystem::path>& self);

void agent_commands_register(Dispatcher& d, agent::McpState& mcp, SetupEnvSource setup_env);

}  // namespace quil::desktop
