#pragma once
// The bodies of the front end's agent commands: each finds the agent service in McpState, calls the
// policy or registry operation that does the work and shapes the answer. The command layer
// (desktop/lib) reads the arguments and turns an error text into the rejection of the page's call.
//
//   auto s = mcp_status_body(state);                  // the default object when agents are unsupported
//   auto r = mcp_set_access_body(state, "pc-1", true);  // status object, or kNotSupported
//   auto t = mcp_snippet_body(proc::self_exe());       // the hand-written configuration
//
// Every body but mcp_status_body and mcp_snippet_body fails with kNotSupported when the state holds
// no agent service, before it does anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/server.h"

namespace quil::agent {

using CommandOutcome = tl::expected<json::Value, std::string>;

// The name of the command-line agent bridge, which lies beside the desktop program.
inline constexpr std::string_view kBridgeProgram = "quilmar-cli";

json::Value mcp_status_body(const McpState& state);
CommandOutcome mcp_set_enabled_body(McpState& state, bool on);
CommandOutcome mcp_set_access_body(McpState& state, const std::string& computer_id, bool on);
CommandOutcome mcp_set_folders_body(McpState& state, std::vector<std::string> upload_roots,
                                    std::optional<std::string> download_dir);
CommandOutcome mcp_set_full_log_body(McpState& state, bool on);
CommandOutcome mcp_revoke_client_body(McpState& state, const std::string& name, const std::string& path);
// The most recent records of the journal (at most 200), oldest first.
CommandOutcome mcp_journal_body(McpState& state, uint64_t limit);
CommandOutcome mcp_catalog_body(McpState& state, std::vector<CatalogEntry> computers);
CommandOutcome mcp_open_result_body(McpState& state, uint64_t request, OpenResult result);
CommandOutcome mcp_answer_approval_body(McpState& state, const std::string& id, Answer answer);
// Pauses the session's agent with a fresh stamp of the service's event counter.
CommandOutcome mcp_take_control_body(McpState& state, const std::string& session);
CommandOutcome mcp_resume_body(McpState& state, const std::string& session);

// The configuration for adding the bridge to an AI client by hand, for a program at `self` (none:
// the system could not tell the running program's path).
CommandOutcome mcp_snippet_body(const std::optional<std::filesystem::path>& self);

inline constexpr size_t kJournalCommandLimit = 200;

}  // namespace quil::agent
