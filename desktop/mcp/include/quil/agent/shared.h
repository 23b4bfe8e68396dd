#pragma once
// Small pieces of agent vocabulary that the agent server, the action runner, the bridge and the
// host-service link share. Every function here is pure: no state, no locks, no failure.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// The AI clients the app can set itself up in, in this order. As a front-end command argument it is
// the name ("codex") or an object with the name as its one key and null as its value ({"codex": null});
// an empty object as that value is refused.
enum class Client : uint8_t { claude_code, claude_desktop, codex, cursor, openclaw };
constexpr auto json_enum(json::Tag<Client>) {
  return json::enumeration<Client>("claude-code", "claude-desktop", "codex", "cursor", "openclaw");
}
std::string_view client_name(Client c);

// The states of an agent file transfer, in this order (values 0 to 4).
enum class TransferState : uint8_t { ready_to_paste, in_progress, done, failed, cancelled };
// "ReadyToPaste", "InProgress", "Done", "Failed", "Cancelled": the words that stand in the message
// of a transfer that ended without success.
std::string_view transfer_state_label(TransferState s);

// Whether an application (process image name or bundle id) is a virtual-machine or remote-desktop
// viewer, or this system's own desktop program: the name, lower-cased, is one of a fixed list of
// exact names ("mstsc.exe", "com.apple.screensharing", ...) or starts with one of a few prefixes
// ("anydesk", "mobaxterm", "com.parallels.winapp.", ...).
bool act_viewer_app_exact(std::string_view app);

// The window in front as the agent reads it: `app`, a space, the title between « and », and, for a
// virtual-machine or remote-desktop viewer (act_viewer_app_exact), the note " (a virtual machine or a
// remote desktop: ... with expect_change_in)". Appends to `out`.
void front_window_text(std::string_view app, std::string_view title, std::string& out);
std::string front_window_text(std::string_view app, std::string_view title);

// The permission names of a device grant: "clipboard", "input", "files", "view".
// True when one of the values is not a JSON string equal to one of them; an empty run gives false.
bool perms_first_unknown(std::span<const json::Value> perms);
// True when one of the named members of `object` is missing, is not a string, or is a string of
// more than 4096 bytes; false when all are strings of at most 4096 bytes.
bool json_fields_short_strings(const json::Value& object, std::span<const std::string_view> names);
// True when one of the values has an "id" member that is a string equal, byte for byte, to `id`.
bool json_items_find_by_id(std::span<const json::Value> items, std::string_view id);

// A computer name folded for comparison: split at runs of Unicode white space, the words joined by
// single spaces, fully lower-cased (Unicode), every "ё" made "е". "  Office\tPC " -> "office pc".
std::string computer_name_fold(std::string_view name);
// Whether a computer of the user's list matches the `computer` argument of open_session: its id
// equals the argument byte for byte, or its folded name equals the folded argument
// (`folded_argument` is computer_name_fold(argument), folded once by the caller).
bool computer_matches(std::string_view id, std::string_view name, std::string_view argument,
                      std::string_view folded_argument);

}  // namespace quil::agent
