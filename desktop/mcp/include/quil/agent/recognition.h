#pragma once
// Recognising AI clients: which AI-client application a process is, from its image path and its
// command line, and the label people see for a client name. Pure functions over fixed tables.
//
//   client_from_exe_path("/usr/bin/node", {"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"})
//       -> "codex"
//   client_display_name("claude_code") -> "Claude Code"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::agent {

// The client key (claude-code, cursor, vscode, ...) of a known AI-client application, or none.
std::optional<std::string> client_from_exe_path(std::string_view path, const std::vector<std::string>& args);

// The label shown for a client name as a bridge reports it, or for a client key.
std::string client_display_name(std::string_view name);

}  // namespace quil::agent
