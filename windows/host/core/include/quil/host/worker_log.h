#pragma once
// The host worker's log lines: tag "host", written by the engine's printer (the log file with the
// date, standard error without). Tests may listen in on what the worker logs.
#include <functional>
#include <string>
#include <string_view>

namespace quil::host {

// One line; NUL characters are removed first. Never fails.
void main_log(std::string_view text);

// Every line main_log writes is also handed to `tap` while one is set (tests). Not thread-safe to
// change while other threads log; set it before they start.
void main_log_tap(std::function<void(const std::string&)> tap);

}  // namespace quil::host
