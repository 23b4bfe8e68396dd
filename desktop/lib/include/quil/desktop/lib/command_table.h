#pragma once
// The front end's commands: one table of all 134, and the reading of one invocation's arguments.
// Protocol logic with no I/O: an invocation goes in, the arguments it carries (or the exact text the
// front end gets for the first one that cannot be read) come out. The dispatcher (dispatcher.h) is
// the loop that carries the outcome out on the main thread or the asynchronous runtime.
//
//   const CommandSpec* c = command_find("set_close_to_tray");   // exact, case-sensitive; null: unknown
//   auto args = command_read_args(*c, invocation);               // first failing argument's text
//   if (!args) answer_error(args.error());                       // "invalid args `enabled` for command
//                                                                //  `set_close_to_tray`: invalid type: ..."
//   bool on = args->value("enabled")->as_bool();
//
// Arguments are read in the table's order; a failed argument ends the read (nothing of it is kept).
// Values are checked against their kind (a record is read with its own codec) and handed on as the
// JSON that was sent, so a body reads its record again with the same codec; an optional argument that
// is absent or null is absent from the result. A channel argument is the reference the page made for
// the call: the text "__CHANNEL__:<id>" with <id> a decimal number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::desktop {

// How an argument is read (the table's kinds).
enum class ArgKind : uint8_t {
  text,
  boolean,
  number,  // any JSON number, read as a 64-bit float
  i32,
  u32,
  i64,
  u64,
  usize,         // "unsigned integer"
  texts,         // list of texts
  overlays,      // list of rectangles of engine_overlays: {x, y, width, height, radius}
  region_rects,  // list of rectangles of the input-region commands: arrays of exactly five numbers
  blocks,        // list of block entries
  presence,      // list of presence queries
  catalog,       // list of CatalogEntry
  rect,
  pair,
  block_arg,
  menu_texts,
  answer,
  open_result,
  client,
  access_floors,
  book,  // address-book document
  channel,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
};

// Values the shell supplies itself, never sent by the page.
namespace supplied {
inline constexpr uint8_t account = 1, engine = 2, mcp = 4, updates = 8, window = 16;
}

enum class RunMode : uint8_t { inline_, sync, task };

// What a command asks of the calling window before its body runs.
enum class WindowRule : uint8_t {
  any,
  incoming,           // "not the incoming window"
  incoming_region,    // "only the incoming window may shape its input region"
  pill_region,        // "only the pill may shape its input region"
  pill_indicator,     // "assistance-indicator-unavailable"
  main_assistance,    // "assistance-window-refused"
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  uint8_t supplied = 0;
  RunMode runs = RunMode::task;
  WindowRule window = WindowRule::any;
};

// All 134 commands in name order.
const std::vector<CommandSpec>& command_table();
// The command of exactly this name (length first, then byte by byte); null when there is none.
const CommandSpec* command_find(std::string_view name);

// Whether the command's arguments carry a secret (a "password" or a "secret"): its call and the
// arguments read from it are wiped before their memory goes back.
bool command_carries_secret(const CommandSpec& spec);
struct Invocation;
// Wipes the texts of a call's payload (its JSON value's texts, or its raw bytes).
void invocation_wipe(Invocation& inv);

// "Command <name> not found": the answer to a name no command has.
std::string command_not_found_text(std::string_view name);
// "<name> is not built yet": the answer of a command whose body this build does not have.
std::string command_not_built_text(std::string_view name);

// One invocation as the shell hands it over.
struct Invocation {
  std::string name;
  // A JSON value (normally an object keyed by argument name), or raw bytes.
  std::variant<json::Value, std::string> payload = json::Value(json::Object{});
  // The label of the calling window; empty when the caller is not a window with a webview.
  std::string window;
};

// The arguments read from one invocation.
class CommandArgs {
public:
  CommandArgs() = default;
  CommandArgs(const CommandArgs&) = default;
  CommandArgs(CommandArgs&&) = default;
  CommandArgs& operator=(const CommandArgs&) = default;
  CommandArgs& operator=(CommandArgs&&) = default;
  // The texts of a command that carries a secret are wiped (command_carries_secret).
  ~CommandArgs() {
    if (secret_) json::wipe_strings(values_);
  }
  // The value sent under `key`, checked against its kind; null when an optional argument is absent.
  const json::Value* value(std::string_view key) const { return values_.find(key); }
  // A channel argument's id.
  std::optional<uint64_t> channel(std::string_view key) const;
  // The calling window (commands that take it).
  const std::string& window() const { return window_; }
  // The window whose page made the call, for every command (where its channels' messages go).
  const std::string& caller() const { return caller_; }

private:
  friend tl::expected<CommandArgs, std::string> command_read_args(const CommandSpec&, const Invocation&);
  json::Value values_ = json::Object{};
  bool secret_ = false;
  std::vector<std::pair<std::string, uint64_t>> channels_;
  std::string window_;
  std::string caller_;
};

// Reads the command's arguments in table order; the text of the first that cannot be read. Then the
// calling window: "current webview is not a WebviewWindow" when the command takes the window and the
// caller is none.
tl::expected<CommandArgs, std::string> command_read_args(const CommandSpec& spec, const Invocation& inv);

// The refusal of a caller the command does not accept (WindowRule); none when it may call.
std::optional<std::string> command_window_refusal(const CommandSpec& spec, std::string_view window);

// Parses "__CHANNEL__:<id>".
std::optional<uint64_t> channel_reference(std::string_view text);

}  // namespace quil::desktop
