#pragma once
// The front end's agent commands (mcp_*): the status and access switches, approvals and open
// requests, take-control and give-back, the journal, the snippet, and the AI-client set-up.
#include <functional>
#include <optional>

#include "quil/agent/install.h"
#include "quil/agent/server.h"
#include "quil/desktop/lib/dispatcher.h"

namespace quil::desktop {

// The set-up environment of this run; none: set-up is not offered on this system.
using SetupEnvSource = std::function<std::optional<agent::SetupEnv>()>;

// This program's set-up environment: $HOME, the bridge beside the running program, the resource
// folder beside it ("resources", or $QUIL_RESOURCE_DIR), and $PATH's folders.
std::optional<agent::SetupEnv> agent_setup_env();

void agent_commands_register(Dispatcher& d, agent::McpState& mcp, SetupEnvSource setup_env);

}  // namespace quil::desktop
