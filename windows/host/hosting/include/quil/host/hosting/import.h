#pragma once
// The import of earlier host state: a computer that hosted from the desktop app keeps its identity,
// id, known hosts, settings and pairs in the console user's data folder
// (<data>/quilmar-app.desktop/engine/host). The worker copies them into its state folder once,
// before its engine first starts; identity.key goes last, so its presence means the import is over.
//
//   ImportResult r = state_import_earlier(folder);     // start-up, main thread
//   if (r == ImportResult::retry) import_waiter_start(w, folder);   // tries again every 2 s
//
// The console user's files are read as that user (the thread's file identity, failing closed), and
// only regular files of at most 1 MiB reached without a link are taken; anything else fails the try,
// which is logged like a read error and retried. Every copy goes through "<name>.import", flushed and
// renamed, so a file is either whole in the state folder or not there.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace quil::host {

struct WorkerState;

enum class ImportResult { done, retry };

inline constexpr size_t kImportFileLimit = 1 << 20;

// The console user's data folder of the desktop program (the folder holding "engine"), or none when
// no user sits at the console.
std::optional<std::filesystem::path> state_console_app_data();

ImportResult state_import_earlier(const std::filesystem::path& state_folder);
// The same with the source folder's owner and place given (tests, and the lookup above).
ImportResult state_import_from(const std::filesystem::path& state_folder,
                               const std::optional<std::filesystem::path>& app_data);

void import_waiter_start(WorkerState& w, std::filesystem::path state_folder);
// The waiter's body; `pause` waits between tries (2 s; tests hand in their own).
void import_wait_run(WorkerState& w, std::filesystem::path state_folder, const std::function<void()>& pause);
void bridge_imported_resume(WorkerState& w);

}  // namespace quil::host
