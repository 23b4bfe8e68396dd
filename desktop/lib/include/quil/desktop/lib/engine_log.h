#pragma once
// The engine log as the shell and the command layer write it: "engine.log" in the application's log
// folder, shared with the native engine's log printer, lines under a three-letter tag ("app", "web").
#include <filesystem>
#include <string_view>

namespace quil::desktop {

// Creates the folder when missing, opens "engine.log" in it and writes the start line under "app":
// "Quilmar 1.0.59 on windows x86_64" (the platform word all the system's programs write). false (and
// no message) when the folder cannot be made or opened.
bool native_log_open(const std::filesystem::path& log_dir);
// One line under a tag: the engine façade's `native_log_line` (quil/desktop/engine/native.h).
void native_log_line(std::string_view tag, std::string_view text);

}  // namespace quil::desktop
