#pragma once
// The agent journal "agents.log": one compact JSON line per action of `act` and per file-tool call,
// rotated into agents.log.1 .. agents.log.4 once it has reached 10 MiB, rotated files pruned after
// 90 days. Nothing here reports an error: a record that cannot be written is lost, and a line that
// cannot be read is skipped.
//
//   Journal j(log_dir / "agents.log");
//   j.prune_old(wall_us());
//   j.append({.t = journal_time_stamp(), .client = "Claude Code", ..., .action = "type",
//             .args = journal_mask_args("type", action_json, full_log), .result = "ok", .ms = 40});
//   auto last = j.read_recent(200);   // oldest first
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

struct JournalEntry {
  std::string t;         // journal_time_stamp()
  std::string client;    // the session's agent name
  std::string computer;  // the session's computer name
  std::string session;
  std::string action;    // the action's name, or the file tool's name
  std::optional<std::string> summary;  // left out when none
  json::Value args;
  std::string result;
  std::optional<uint64_t> ms;          // left out when none
  bool operator==(const JournalEntry&) const = default;
};
constexpr auto json_record(json::Tag<JournalEntry>) {
  return json::record<JournalEntry>(
      "JournalEntry", json::Unknown::skip, json::field<&JournalEntry::t>("t"),
      json::field<&JournalEntry::client>("client"), json::field<&JournalEntry::computer>("computer"),
      json::field<&JournalEntry::session>("session"), json::field<&JournalEntry::action>("action"),
      json::field<&JournalEntry::summary>("summary").dflt().omit_none(), json::field<&JournalEntry::args>("args"),
      json::field<&JournalEntry::result>("result"), json::field<&JournalEntry::ms>("ms").dflt().omit_none());
}

inline constexpr uint64_t kJournalRotateBytes = 10'485'760;
inline constexpr int kJournalRotated = 4;
inline constexpr uint64_t kJournalKeepSeconds = 7'776'000;  // 90 days
inline constexpr size_t kJournalReadLimit = 200;

// The local time as "2026-03-07 09.05.41" (the clock seam's wall time, read as local time).
std::string journal_time_stamp();
std::string journal_time_stamp(uint64_t wall_us);

// The action's JSON as the journal keeps it: without full logging, the "text" member of a `type`
// or `clipboard_write` action becomes "•••" (in the array form, the element after the kind).
json::Value journal_mask_args(std::string_view action, const json::Value& args, bool full_log);

class Journal {
public:
  explicit Journal(std::filesystem::path path) : path_(std::move(path)) {}

  void append(const JournalEntry& entry);
  // The last `limit` records of agents.log.1 and agents.log, oldest first.
  std::vector<json::Value> read_recent(size_t limit);
  // Removes the rotated files last changed more than 90 days before `now_wall_us`.
  void prune_old(uint64_t now_wall_us);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path rotated(int n) const;

private:
  std::filesystem::path path_;
  std::mutex m_;
};

}  // namespace quil::agent
