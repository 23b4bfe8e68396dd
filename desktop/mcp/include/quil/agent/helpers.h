#pragma once
// Small text helpers of the agent tools: the lines and rows of the list_computers result, the
// hyphenated form of a client's name, UTF-16 text from the system, names that are safe as file
// names, transfer state names and hexadecimal key texts. All pure: no state, no locks, no failure.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil/agent/shared.h"
#include "quil/base/json.h"
#include "quil/records/agent/tool_args.h"

namespace quil::agent {

// The caller's sessions by computer id.
using CallerSessions = std::map<std::string, std::string>;

// "{name} ({os}), id {id}", with ", your session {session}" when the caller holds one there.
std::vector<std::string> list_computers_lines(std::span<const CatalogEntry> computers, const CallerSessions& mine);
// {"id", "name", "os", "session": the caller's session id or null}, one per computer.
std::vector<json::Value> list_computers_rows(std::span<const CatalogEntry> computers, const CallerSessions& mine);

// Appends `text` with every blank and underscore made a hyphen; all else stays.
void text_to_kebab_append(std::string_view text, std::string& out);

// Appends the UTF-16 code units as UTF-8; a surrogate without its partner becomes U+FFFD (a high
// one followed by something else leaves that unit to be decoded on its own).
void utf16_to_string(std::span<const uint16_t> units, std::string& out);

// Appends `text` with "_" in place of every control character (below U+0020, U+007F..U+009F) and
// each of " * / : < > ? \ |; as many characters as the text had. Bytes that are not UTF-8 count
// as U+FFFD and stay as they were.
void files_safe_name(std::string_view text, std::string& out);

// "ready_to_paste", "in_progress", "done", "failed", "cancelled" as a JSON string.
json::Value transfer_state_name(TransferState s);

// Each 32-byte key as its 64 lower-case hexadecimal digits, in order.
std::vector<std::string> keys_to_hex_strings(std::span<const std::array<uint8_t, 32>> keys);

}  // namespace quil::agent
