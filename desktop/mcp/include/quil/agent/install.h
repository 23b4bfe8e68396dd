#pragma once
// Setting the command-line agent bridge up in an AI client: its MCP server entry "quilmar" in the
// client's configuration (a file we edit, or the client's own command line), and the skill folder
// the app ships for the client's agents. Files of other programs are edited with care: only our
// entry changes, the previous file stays beside it as "<file>.quilmar.bak", and the new text
// replaces the file through "<file>.quilmar.tmp" and a rename.
//
//   SetupEnv env = setup_env_linux(home, bridge, resources);
//   auto plan = install_client_plan(env, Client::cursor);   // what an install would change
//   auto done = install_client(env, Client::cursor);        // the plan, carried out
//   auto undone = uninstall_client(env, Client::codex);     // what was removed
//   bool in = install_client_has_entry(env, Client::codex);
//
// A configuration that cannot be read (other than a missing one, which counts as empty), is not
// UTF-8, or does not parse is refused and nothing is written: the person edits it by hand. Every
// operation blocks (files and child processes) and keeps no state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/shared.h"
#include "quil/records/desktop/shared_forms.h"

namespace quil::agent {

using Change = records::SetupStep;
using ClientStatus = records::AiClientStatus;

struct SetupEnv {
  std::filesystem::path home;       // every client path is relative to it
  std::filesystem::path bridge;     // the bridge program written into the entries
  std::filesystem::path resources;  // its "skills/quilmar" is the skill
  std::vector<std::filesystem::path> search_folders;  // where client programs are looked for, in order
  std::filesystem::path applications;                 // installed application bundles
  bool is_linux = false;  // Claude Desktop is refused
  bool is_macos = false;  // client programs are also looked for through the login shell
};

// The set-up of this Linux system: $PATH's folders (and ~/.local/bin) are searched.
SetupEnv setup_env_linux(std::filesystem::path home, std::filesystem::path bridge, std::filesystem::path resources,
                         std::string_view path_variable);

inline constexpr std::string_view kServerName = "quilmar";
inline constexpr std::string_view kClaudeDesktopOnLinux =
    "Claude Desktop integration is not supported on Linux; use another MCP client or the generic configuration";

tl::expected<std::vector<Change>, std::string> install_client_plan(const SetupEnv& env, Client client);
tl::expected<std::vector<Change>, std::string> install_client(const SetupEnv& env, Client client);
tl::expected<std::vector<Change>, std::string> uninstall_client(const SetupEnv& env, Client client);
bool install_client_has_entry(const SetupEnv& env, Client client);
std::optional<std::filesystem::path> install_login_shell_lookup(const SetupEnv& env, std::string_view program);
// {client, found on this computer, connected}; never fails.
ClientStatus client_presence_check(const SetupEnv& env, Client client);

// --- the pieces, open for tests ---

// The file's new text with the entry set (entry given) or removed; JSON members come out sorted,
// two spaces a level.
tl::expected<std::string, std::string> json_config_edit(const std::filesystem::path& file,
                                                        const std::optional<std::filesystem::path>& bridge);
// The file's new text with the table mcp_servers.quilmar set or removed; everything else of the
// text (comments, order, spacing, quoting) stays as it was.
tl::expected<std::string, std::string> toml_config_edit(const std::filesystem::path& file,
                                                        const std::optional<std::filesystem::path>& bridge);
tl::expected<void, std::string> config_write_safely(const std::filesystem::path& file, std::string_view text);
// The text quoted for a POSIX shell: 'it'\''s'.
std::string shell_quote(std::string_view text);

}  // namespace quil::agent
