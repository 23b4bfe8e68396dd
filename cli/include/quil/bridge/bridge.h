#pragma once
// quilmar-cli's modes: one tool call from the command line (--cli, also reached by naming a tool
// first), printing the tool catalogue (tools), and the MCP server on standard input and output
// (--mcp). The desktop program's own --cli and --mcp modes run the same bridge_run.
//
//   quilmar-cli <tool> ['<json arguments>' | -]      one call; exit 1 when the result's isError is true
//   quilmar-cli tools                                the catalogue as indented JSON
//   quilmar-cli --mcp                                the MCP server
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil/bridge/connect.h"
#include "quil/bridge/mcp_loop.h"

namespace quil::bridge {

inline constexpr std::string_view kUsage =
    "usage: quilmar-cli <tool> ['<json arguments>' | -]\n"
    "       quilmar-cli tools\n"
    "       quilmar-cli --mcp\n";
inline constexpr std::string_view kCliUsage =
    "usage: tervane-desktop --cli <tools|list_computers|open_session|act|upload_files|download_files|close_session> "
    "['<json arguments>' | -]\n";
inline constexpr std::string_view kMsgClosedBeforeResult = "Quilmar closed the connection";

// quilmar-cli's entry: puts "--cli" before a first argument that is no option, runs the bridge and
// gives the process's exit code (2 with the usage text when the arguments name no mode).
int cli_main(std::vector<std::string> args, const BridgeIo& io = {});

// The bridge's modes for an argument list whose element 0 is the program's path: an exit code, or
// none when the arguments name no bridge mode. The settings are made from the environment.
std::optional<int> bridge_run(const std::vector<std::string>& args, const BridgeIo& io = {});
// The same with settings of the caller's (tests).
std::optional<int> bridge_run(const std::vector<std::string>& args, const BridgeIo& io, const BridgeSettings& settings);

// The folder where the command-line mode saves the pictures of a tool result: "quilmar-cli" in the
// user's own temporary folder.
std::filesystem::path picture_folder();

// What sets this run's picture names apart from every other run's at the same moment: the process
// id and eight random hex digits, "4711-9f3a0c1e". A run that saved its picture under another run's
// name would hand its agent that run's screenshot.
std::string picture_run_tag();

// Saves each picture item of the result's "content" as a file in `folder` (made private to the user
// first; when that fails nothing is saved) and puts an "image_file" item with its path in its place.
// The file is named "<stamp_ms>-<run_tag>-<index in content>.png" (or ".jpg"). A picture whose data
// is not base64, or whose file cannot be written, stays as it came.
void save_pictures(json::Value& result, const std::filesystem::path& folder, uint64_t stamp_ms,
                   std::string_view run_tag);

}  // namespace quil::bridge
