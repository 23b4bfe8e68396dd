#include "quil/bridge/bridge.h"

#include <unistd.h>

#include <cerrno>

#include "quil/base/atomic_file.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/bridge/lines.h"
#include "quil/platform/places.h"
#include "quil/platform/private_dir.h"
#include "fd_write.h"
#include "text.h"

namespace quil::bridge {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCliClientName = "quilmar-cli";

void write_all(int fd, std::string_view s) { (void)write_fully(fd, s); }

// Standard input to its end as UTF-8 text; empty when it cannot be read, is not UTF-8 or is longer
// than a call may be (read to its end all the same, without being kept).
std::string read_all(int fd) {
  std::string out;
  bool too_long = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    if (too_long) continue;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > agent::kAgentCallLineMaxBytes) {
      too_long = true;
      out = std::string();
    }
  }
  return !too_long && json::is_valid_utf8(out) ? out : std::string();
}

// The tool's arguments: missing gives {}, "-" reads standard input, text that is not one JSON value
// gives {} too.
json::Value call_arguments(const std::vector<std::string>& args, const BridgeIo& io) {
  if (args.size() < 4) return json::Object{};
  std::string text = args[3] == "-" ? read_all(io.in) : args[3];
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(json::Object{});
}

// Sends the one call and reads until its result line.
json::Value call_desktop(const AgentPipe& pipe, const std::string& tool, json::Value arguments,
                         const BridgeSettings& settings) {
  agent::CallLine line;
  line.id = 1;
  line.call = tool;
  line.args = std::move(arguments);
  line.client = agent::ClientLine{std::string(kCliClientName), settings.version, bridge_client_cwd()};
  // A failed write shows when reading: the pipe has ended.
  (void)agent_pipe_write_line(pipe, call_line_serialize(line));
  PipeLineReader reader(pipe);
  for (;;) {
    auto next = reader.next_line();
    if (!next && next.error().kind == PipeError::Kind::too_long) continue;  // skipped as unreadable
    if (!next || !*next) break;
    auto record = reply_line_deserialize(**next);
    if (!record) continue;
    if (auto* result = std::get_if<agent::ResultLine>(&*record)) return std::move(result->result);
  }
  return agent::tool_error_result(agent::ToolErrorCode::session_closed, kMsgClosedBeforeResult);
}

int cli_mode(const std::vector<std::string>& args, const BridgeIo& io, const BridgeSettings& settings) {
  if (args.size() < 3) {
    write_all(io.err, kCliUsage);
    return 2;
  }
  if (args[2] == "tools") {
    write_all(io.out, json::pretty_text(agent::tools_catalogue()) + "\n");
    return 0;
  }
  const std::string& tool = args[2];
  json::Value arguments = call_arguments(args, io);
  json::Value result;
  {
    auto connected = bridge_connect_or_start(settings);
    if (auto* refusal = std::get_if<json::Value>(&connected))
      result = std::move(*refusal);
    else
      result = call_desktop(std::get<AgentPipe>(connected), tool, std::move(arguments), settings);
  }
  const json::Value* is_error = result.find("isError");
  const int code = is_error && is_error->is_bool() && is_error->as_bool() ? 1 : 0;
  save_pictures(result, picture_folder(), wall_ms(), picture_run_tag());
  write_all(io.out, json::pretty_text(result) + "\n");
  return code;
}

}  // namespace

fs::path picture_folder() { return places::user_temp_dir() / "quilmar-cli"; }

std::string picture_run_tag() {
  uint8_t salt[4];
  random_bytes(salt, sizeof salt);
  return std::to_string(::getpid()) + "-" + hex_encode(salt, sizeof salt);
}

void save_pictures(json::Value& result, const fs::path& folder, uint64_t stamp_ms, std::string_view run_tag) {
  json::Object* obj = result.if_object();
  if (!obj) return;
  auto content = obj->find("content");
  if (content == obj->end() || !content->second.is_array()) return;
  // Pictures are only ever written into a folder of this user's alone, never through a link.
  bool folder_ready = false;
  auto ensure_folder = [&] {
    if (!folder_ready) folder_ready = files::ensure_private_dir(folder).has_value();
    return folder_ready;
  };
  json::Array& items = content->second.as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    json::Value& item = items[i];
    const json::Value* type = item.find("type");
    if (!type || !type->is_string() || type->as_string() != "image") continue;
    const json::Value* mime = item.find("mimeType");
    const bool png = mime && mime->is_string() && mime->as_string() == "image/png";
    const json::Value* data = item.find("data");
    auto bytes = base64_decode(data && data->is_string() ? std::string_view(data->as_string()) : std::string_view());
    if (!bytes || !ensure_folder()) continue;
    fs::path path = folder / (std::to_string(stamp_ms) + "-" + std::string(run_tag) + "-" + std::to_string(i) +
                              (png ? ".png" : ".jpg"));
    if (!write_file_atomic(path.native(), *bytes, 0600)) continue;
    json::Value saved;
    saved.set("mimeType", mime ? *mime : json::Value());
    saved.set("path", text::utf8_lossy(path.native()));
    saved.set("type", "image_file");
    item = std::move(saved);
  }
}

std::optional<int> bridge_run(const std::vector<std::string>& args, const BridgeIo& io,
                              const BridgeSettings& settings) {
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "--mcp") return mcp_run(settings, io);
  if (args[1] == "--cli") return cli_mode(args, io, settings);
  return std::nullopt;
}

std::optional<int> bridge_run(const std::vector<std::string>& args, const BridgeIo& io) {
  if (args.size() < 2 || (args[1] != "--mcp" && args[1] != "--cli")) return std::nullopt;
  return bridge_run(args, io, bridge_config_from_env());
}

int cli_main(std::vector<std::string> args, const BridgeIo& io) {
  if (args.size() >= 2 && args[1].rfind("--", 0) != 0) args.insert(args.begin() + 1, "--cli");
  if (auto code = bridge_run(args, io)) return *code;
  write_all(io.err, kUsage);
  return 2;
}

}  // namespace quil::bridge
