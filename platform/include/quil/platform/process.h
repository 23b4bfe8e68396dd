#pragma once
// Processes: the program's own executable, what runs under a process id, and starting a program
// that lives on by itself. In the place of the Windows calls the programs are written against
// (GetModuleFileNameW, OpenProcess with QueryFullProcessImageNameW and GetExitCodeProcess,
// ProcessIdToSessionId, CreateProcessW with DETACHED_PROCESS).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quil::proc {

// The full path of the running executable, or none when the system cannot tell.
std::optional<std::filesystem::path> self_exe();

// The full path of the executable that process `pid` runs, or none when there is no such process or
// it may not be looked at (a process of another user). A file replaced since the start shows with
// the system's " (deleted)" after its name.
std::optional<std::filesystem::path> image_path(pid_t pid);

// Whether a process with that id exists and has not ended (a zombie has ended). Ids 0 and above the
// system's range are never alive.
bool alive(uint64_t pid);

// The login session of this process (Windows: its session number): the audit session id, or 0
// when the system does not keep one.
uint32_t session_id();

// Starts `program` with `args` (not counting the program's own name) as a process of its own: in a
// new session without a terminal, standard input, output and error on /dev/null, no other open
// descriptor, the inherited environment and working folder. Nobody waits for it: the caller keeps
// no handle, and the process is reaped when it ends. Gives its process id, or the errno of the
// failed start (a missing or non-executable program included).
tl::expected<pid_t, int> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// A program started from a file the caller has already opened and checked, so that what was checked
// is what runs: a path can be swapped for another file between a check and an exec by name.
struct ImageStart {
  std::vector<std::string> argv;  // its own name first
  std::vector<std::string> env;   // "NAME=value" each: the whole environment it gets
  std::filesystem::path folder;   // its working folder; empty keeps the caller's
  int fd3 = -1;                   // given to it as descriptor 3 when not -1
};

// Starts the opened file `image_fd` (a program, or a script whose interpreter reads it through
// /dev/fd): standard input, output and error on /dev/null, descriptor 3 as asked, nothing else of
// the caller's open. Gives the process id (the caller waits for it), or the errno of a failed start,
// the exec's own failure included.
tl::expected<pid_t, int> spawn_image(int image_fd, const ImageStart& start);

// What a program run to its end left: its exit code (128 + the signal when a signal ended it) and
// everything it wrote on standard output and standard error.
struct RunOutput {
  int code = 0;
  std::string out, err;
};

// Runs `program` with `args` (not counting its own name; no shell) and waits for it: standard input
// on /dev/null, output and error collected, nothing else of the caller's open, the inherited
// environment. Gives the errno of a failed start (a missing or non-executable program included).
tl::expected<RunOutput, int> run_collect(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quil::proc
