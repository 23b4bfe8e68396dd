#pragma once
// tervane-service's one log, "service.log" in the machine-wide state folder's "logs" folder.
//
// Every part of the program writes to it: the verbs run from a console and the running service.
// Each event is one line, "YYYY-MM-DD HH:MM:SS message\n", stamped in UTC. Writing never fails the
// caller: a line that cannot be written is dropped. The file is opened and closed for every line and
// no lock is taken, so a verb and the service may write at the same time.
//
// The file is started afresh once it has grown past 2 MiB: a service whose worker is missing adds a
// line a second for as long as it runs, and nothing else would ever bound the file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quil::service {

inline constexpr std::uintmax_t kLogRestartBytes = 2u * 1024u * 1024u;

// "YYYY-MM-DD HH:MM:SS" for whole seconds since 1970-01-01 00:00:00 UTC (proleptic Gregorian).
std::string log_stamp(int64_t unix_seconds);

// Appends one line to `file` (creating its folders), stamped with `unix_seconds`.
void append_log_line(const std::filesystem::path& file, int64_t unix_seconds, std::string_view message);

// The log file's place: <program data>/logs/service.log.
std::filesystem::path service_log_path();

// Appends `message` to service.log with the current UTC time.
void service_log(std::string_view message);

}  // namespace quil::service
