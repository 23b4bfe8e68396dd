#pragma once
// Reaching the desktop program: the bridge's settings, the agent pipe's default name and the run
// marker, opening the pipe with its check of who serves it, whether the desktop program runs,
// starting it, and bridge_connect_or_start, which gives either an open pipe or a finished tool
// result (code `disabled`) for the AI agent. The callers never see a system error from here.
//
// On Linux the agent pipe is a Unix-domain socket in the user's private runtime folder, named after
// the user and the login session as the Windows pipe name is after the user's SID and session; the
// run marker lies in the user's temporary folder (places::user_temp_dir()).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "quil/bridge/agent.h"
#include "quil/bridge/transport.h"

namespace quil::bridge {

inline constexpr std::string_view kBridgeVersion = "1.0.59";
inline constexpr std::string_view kAppId = "quilmar-app.desktop";

// The four refusals of bridge_connect_or_start.
inline constexpr std::string_view kMsgHeldByOther =
    "Quilmar's channel was opened by another program; ask the user to restart Quilmar";
inline constexpr std::string_view kMsgAgentsOff =
    "AI agents are turned off in Quilmar; ask the user to turn them on: Settings → AI agents («Настройки → ИИ-агенты»)";
inline constexpr std::string_view kMsgNotRunning =
    "Quilmar is not running and could not be started; ask the user to open Quilmar and sign in";
inline constexpr std::string_view kMsgStartedButOff =
    "Quilmar is running but AI agents are turned off (or the user is not signed in); ask the user to open "
    "Quilmar → Settings → AI agents";

struct BridgeSettings {
  // QUILMAR_MCP_SOCKET when set (an empty value counts as set), else pipe_default_name().
  std::string pipe_name;
  // QUILMAR_MCP_MARKER when set, else pipe_marker_path().
  std::filesystem::path marker_path;
  std::string version{kBridgeVersion};
  // How long to wait for the pipe after starting the desktop program.
  uint64_t start_wait_us = 20'000'000;
  // Starts the desktop program; bridge_start_app.
  std::function<bool()> launch;
  // True exactly when QUILMAR_MCP_SOCKET is not set: checks who serves the pipe and which program
  // the marker names.
  bool default_pipe = true;
  // Sleeps between attempts (real sleeps; tests move a test clock instead).
  std::function<void(uint64_t us)> sleep;
  // Runs a body on a new detached thread; false when no thread could be started (the body is then
  // dropped unrun). Empty: a std::thread. Tests hand in one that fails.
  std::function<bool(std::function<void()>)> start_thread;
};

BridgeSettings bridge_config_from_env();

// <user's runtime folder>/quilmar-app.desktop.mcp.<uid>.<login session>.sock
std::filesystem::path pipe_default_name();
// <user's temporary folder>/quilmar-app.desktop.run
std::filesystem::path pipe_marker_path();

// The current working folder as text (bytes that are not UTF-8 replaced), or none.
std::optional<std::string> bridge_client_cwd();

// The folder the bridge belongs to, or "" when it cannot be read: the folder of the path it was
// started by when that path is a link to it, else its executable's. A server or marked process
// passes the folder checks when its executable lies directly in either.
std::string bridge_exe_folder();
// "/" to "\", full lower-casing, no leading "\\?\", no trailing "\".
std::string path_normalize(std::string_view path);
// Whether the path's folder (all before its last separator) is the folder, both normalised.
bool path_in_folder(std::string_view path, std::string_view folder);

struct OpenError {
  enum class Kind : uint8_t { permission_denied, system };
  Kind kind = Kind::system;
  int code = 0;  // errno; EACCES for a refused server
};

// Connects to the pipe; while every instance is busy it waits 500 ms and tries again, up to 10 waits.
// With `default_pipe` the server must run as this user from an executable in this bridge's folder,
// else the pipe is closed and the answer is the permission-denied kind.
tl::expected<AgentPipe, OpenError> bridge_open_pipe(const std::string& name, bool default_pipe,
                                                    const std::function<void(uint64_t)>& sleep = {});

// Whether the process the run marker names is alive (and, with `default_pipe`, runs an executable
// in this bridge's folder).
bool bridge_app_alive(const std::filesystem::path& marker, bool default_pipe);

// Starts the desktop program with --hidden, detached: beside quilmar-cli the first of "Quilmar" and
// "tervane-desktop" that exists; from any other executable (the desktop program's own bridge modes)
// that executable itself. True when a process was started.
bool bridge_start_app();

// The open pipe, or the tool result (code `disabled`) to give the AI agent in place of an answer.
std::variant<AgentPipe, json::Value> bridge_connect_or_start(const BridgeSettings& settings);

}  // namespace quil::bridge
