#pragma once
// The drag helper process: tervane-host (or tervane-desktop) started with --catcher runs
// clip_catcher_main instead of the worker. It hosts the drag catcher (the surface a drag leaving the
// picture is caught on) and the grip (the drag of files dragged over the picture starts from it), reads
// the worker's commands on standard input and answers on standard output, one line each:
//
//   in:  "catch X Y"   "hide"   "ungrip ID"   "grip ID X Y DATA NAME"   (DATA and NAME lower-case hex,
//        NAME "-" for none)   "grip-uris ID N" + N URI lines; any other line is ignored
//   out: "files N" + N path lines   "gripped ID"   "grip-done ID CODE"   "grip-failed ID CODE"
//        "grip-failed ID" (a grip command that could not be carried out)   "grip-files ID"
//        (a drag dropped where the files were asked for and none could be had ends "grip-failed",
//        not "grip-done": the drop failed here, the program did not refuse it)
//
// "gripped" is the worker's word to press the button on the grip, so it is said only once the grip's
// window is on the screen: without one (no display) the grip fails at once, and the press never lands
// on whatever program lies beneath.
//
// A grip's DATA names a data object of the worker's process, which this process (the person's) cannot
// reach: when a program asks the grip's drag for the files, the helper asks the worker ("grip-files")
// and waits for the URIs of the files it saved for the person ("grip-uris"; none when it could not).
// Only the in-process helper holds the object itself.
//
// Threads: the command thread (reads, parses, posts) and the window thread (the message loop that owns
// the catcher). Commands reach the catcher only as posted messages; answers from both threads are
// written whole under one output lock. The catcher's and the grip's windows speak XDND on the person's
// display: a program's drag entering the catcher reports its files, and the grip's drag offers the
// other side's files to the program it is dropped on. tervane-desktop, which also hosts, runs the
// same catcher when started with "--catcher" and in process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::host {

inline constexpr size_t kCatcherLineLimit = 65535;
inline constexpr size_t kCatcherReadChunk = 4096;
inline constexpr int kCatcherMaxPaths = 4096;

// HRESULTs the grip reports, as the answers print them (signed 32-bit).
inline constexpr int32_t kGripReplaced = static_cast<int32_t>(0x800700AAu);
inline constexpr int32_t kGripCancelled = static_cast<int32_t>(0x800704C7u);
inline constexpr int32_t kGripTimedOut = static_cast<int32_t>(0x800705B4u);
// The grip's window is not on the screen (no display, or it went away): nothing can be gripped.
inline constexpr int32_t kGripNoWindow = static_cast<int32_t>(0x80070578u);
// A drop whose files could not be had for the program it was dropped on (their save failed).
inline constexpr int32_t kGripNoFiles = static_cast<int32_t>(0x8007010Au);

struct GripRecord {
  int32_t id = 0;
  int32_t x = 0, y = 0;
  std::vector<uint8_t> data;  // the other side's marshalled file promise
  std::u16string name;        // at most 259 units; empty when none
  std::string image_name;     // the same name in UTF-8, whose file type's icon the drag shows
};

// Even, non-zero length of the digits 0-9 and a-f only.
std::optional<std::vector<uint8_t>> clip_hex_decode(std::string_view text);

// One command line as the command thread reads it.
struct CatcherCommand {
  enum Kind { ignore, catch_at, hide, ungrip, grip, grip_failed, grip_uris } kind = ignore;
  int32_t id = 0, x = 0, y = 0;
  int count = 0;  // grip_uris: the URI lines that follow (0 to 4,096)
  GripRecord record;  // grip
};
CatcherCommand catcher_parse_line(std::string_view line);

// The highest ungripped id: raised, never lowered. Answers the value after the call.
int32_t catcher_raise_ungripped(std::atomic<int32_t>& highest, int32_t id);

// The answers (the report functions of the catcher), written whole under the output lock.
void clip_catcher_report_files(const std::vector<std::string>& paths);
void clip_catcher_report_grip(int kind, int32_t id, int32_t code);
// Asks the worker for a grip's files ("grip-files ID").
void clip_catcher_ask_files(int32_t id);

// Sets where answers go (standard output by default; tests hand in a pipe).
void catcher_set_output(int fd);
// Files entering the catcher as a drag's would, without a drag (tests): reported once per catch.
void catcher_simulate_files(const std::vector<std::string>& paths);

// The process: 0 after the window thread's loop ended, 1 when the command thread cannot start. It
// answers its commands with or without the catcher's windows.
int clip_catcher_main();
// The same catcher over two descriptors (the host's in-process helper, registered as its `CatcherRun`):
// returns when the commands end. Given `ready`, it is told once whether the catcher's windows exist
// before any command is read. Then, without them, or while another catcher runs in this process (told
// as no windows), the catcher does not run (1 at once): the host starts no helper without windows.
int catcher_run_fds(int commands_fd, int answers_fd, const std::function<void(bool has_window)>& ready = {});
// The command thread's body over a descriptor (standard input in the process).
void clip_catcher_commands(int input_fd);

}  // namespace quil::host
