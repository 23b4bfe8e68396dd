#pragma once
// Where the system keeps its files and pipes. This is the one place that turns the Windows folders
// and pipe names the programs are written against into Linux folders:
//
//   Windows                                   Linux (default)                              override
//   %ProgramData%\quilmar-app                 /var/lib/quilmar-app                         QUIL_PROGRAMDATA
//   roaming app data\<application id>         $XDG_DATA_HOME/<application id>              QUIL_APP_DATA
//                                             (~/.local/share/quilmar-app.desktop)
//   the app's log folder                      $XDG_STATE_HOME/quilmar-app                  QUIL_LOG_DIR
//                                             (~/.local/state/quilmar-app)
//   \\.\pipe\quilmar-app.host                 /run/quilmar-app/host.sock                   QUIL_RUN_DIR (its folder)
//   the user's own pipes (the agent pipe)     $XDG_RUNTIME_DIR (/run/user/<uid>)           QUIL_USER_RUN_DIR
//   the user's temporary folder (GetTempPath) the user's own pipes folder above             QUIL_USER_TEMP_DIR
//
// An override names the folder itself and is taken as it stands; tests point them at temporary
// folders. Empty variables count as unset, and so do relative XDG values (the XDG rules ignore them).
// Nothing here creates a folder or checks that it exists.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace quil::places {

// The main edition's application identifier, whose data folder every program uses unless it names
// another with set_app_id.
inline constexpr std::string_view kMainAppId = "quilmar-app.desktop";

// The machine-wide state folder (Windows: %ProgramData%\quilmar-app); the host worker keeps "host"
// and "logs" below it.
std::filesystem::path program_data();

// The person's data folder of the desktop program: the application-data folder joined with the
// application identifier (Windows: roaming app data, then "quilmar-app.desktop" for the main
// edition). QUIL_APP_DATA names the data folder itself, whichever the identifier.
std::filesystem::path app_data();
std::filesystem::path app_data_of(std::string_view app_id);
// Names the application identifier whose data folder app_data() gives from here on (the agent
// edition's own). Called once at the start, before any other thread runs; empty changes nothing.
void set_app_id(std::string_view app_id);

// The person's log folder of the desktop program.
std::filesystem::path log_dir();

// The folder of the machine-wide pipes, and the host worker's pipe in it ("host.sock").
std::filesystem::path run_dir();
std::filesystem::path host_pipe();

// The person's private runtime folder, where per-user pipes such as the agent pipe live:
// XDG_RUNTIME_DIR, else /run/user/<uid> where the login session made it, else /tmp/quilmar-app-<uid>
// (no login session: su, runuser, a container), which its users make private.
std::filesystem::path user_run_dir();

// The person's temporary folder. Windows gives every user one of their own; here it is the private
// runtime folder above (never shared), so what the programs leave there for the person
// (the desktop program's run marker, pictures saved by the command-line bridge) is theirs alone.
std::filesystem::path user_temp_dir();
// Another user's temporary folder, for a host running as root that leaves files for the person at
// the console: that user's private runtime folder (/run/user/<uid>), or QUIL_USER_TEMP_DIR.
std::filesystem::path user_temp_dir_of(uid_t uid);

}  // namespace quil::places
