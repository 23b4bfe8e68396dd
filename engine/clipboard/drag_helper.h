#pragma once
// The drag helper seen from the host: a process of the host program started with "--catcher" (as the
// session's person) that catches files dragged out of the picture and grips files the viewer drags
// over it. Commands go to its standard input and answers come back on its standard output, one line
// each:
//
//   commands  "catch X Y"  "hide"  "grip N X Y HEXDATA HEXNAME|-"  "ungrip N"  "grip-uris N COUNT" + COUNT URIs
//   answers   "gripped N"  "grip-done N EFFECT"  "grip-failed N [HRESULT]"  "files COUNT" + COUNT path lines
//             "grip-files N"
//
// A helper process cannot reach the data object named in a grip (it lives in this process): when a
// program asks its drag for the files, it answers "grip-files N", and this side saves grip N's files
// for the person (as the person, in their own folder) and tells their file URIs with "grip-uris"
// (COUNT 0: none can be had). Only the grip being held or dropped is served.
//
// `DragAnswerReader` frames the answers (no I/O: bytes in, events out); `DragHelper` runs the process,
// writes each command whole under its lock and reads the answers on its reader thread, which calls
// the host's callbacks. The in-process form (a host not running as root) runs the same catcher on a
// thread of this process over a pair of pipes, so both forms speak the same lines. In both, the
// catcher's windows take part in the person's drags on their display over XDND. Both programs that
// host have both forms: tervane-host and tervane-desktop (each started with "--catcher" is the helper).
//
//   DragHelper* h = clip_drag_helper_new("/usr/bin/tervane-host", on_files, on_event, host);
//   clip_drag_grip(h, 1, 100, 200, data, n, "a.txt");     // -> on_event(host, 1 gripped, 1, 0)
//   clip_drag_helper_stop(h);                              // -> on_event(host, 4 gone, 0, 0) first
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvx::clip {

enum DragEventKind : int { kDragGripped = 1, kDragGripDone = 2, kDragGripFailed = 3, kDragHelperGone = 4,
                           kDragFilesWanted = 5 };

inline constexpr size_t kDragLineLimit = 4095;
inline constexpr size_t kDragReadChunk = 8192;
inline constexpr int kDragMaxFiles = 4096;
inline constexpr size_t kDragMaxGripData = 8192;
inline constexpr size_t kDragMaxName = 1000;
inline constexpr size_t kDragMaxUri = 65535;  // the helper's longest command line

using DragFilesCallback = void (*)(void* context, const std::vector<std::string>& paths);
using DragEventCallback = void (*)(void* context, int kind, int32_t grip, int32_t value);

// Framing of the helper's answers: lines cut to their first 4,095 bytes; after "files N" the next N
// lines are paths whatever they say; counts outside 1..4,096 and unknown lines are ignored.
class DragAnswerReader {
public:
  struct Event {
    int kind = 0;  // DragEventKind, or 0 for a file list
    int32_t grip = 0, value = 0;
    std::vector<std::string> paths;
  };
  // Feeds bytes; complete events are appended to `out`.
  void feed(const char* data, size_t n, std::vector<Event>& out);

private:
  void line(std::vector<Event>& out);
  std::string line_;
  bool cut_ = false;
  int files_left_ = 0;
  std::vector<std::string> files_;
};

// One grip command line (with its line feed); empty when the data is not 1..8,192 bytes.
std::string clip_drag_grip_line(int32_t grip, int32_t x, int32_t y, const uint8_t* data, size_t length,
                                const char* name);

struct DragHelper {
  DragFilesCallback on_files = nullptr;
  DragEventCallback on_event = nullptr;
  void* context = nullptr;
  std::mutex lock;  // serialises command writes
  std::atomic<int> stopping{0};
  int pid = -1;
  int input = -1;   // the helper's standard input (our write end)
  int output = -1;  // its standard output (our read end)
  std::thread reader;
  std::atomic<int> reader_done{0};
  // In-process form: the catcher's loop on a thread of this process, over the same two pipes.
  std::thread catcher;
  std::atomic<int> catcher_done{0};
};

// Starts `program --catcher` with only the two pipe ends inherited; none when it cannot start. It works
// on `display`, the host's screen ("" = this process's $DISPLAY).
DragHelper* clip_drag_helper_new(const std::string& program, DragFilesCallback files, DragEventCallback event,
                                 void* context, const std::string& display = {});
// The in-process form: `run(commands_fd, answers_fd, ready)` on a catcher thread of this process,
// spoken to in the same lines (its result is not used). `run` calls `ready` once, with whether its
// catcher window exists, before it reads a command (and returns at once without one). The helper is
// returned once the window exists; none when it does not (no display to open), when the catcher has
// not said so within `ready_limit`, or when the thread cannot start.
using CatcherReady = std::function<void(bool has_window)>;
using CatcherRun = int (*)(int commands_fd, int answers_fd, const CatcherReady& ready);
constexpr std::chrono::milliseconds kCatcherReadyLimit{5000};
DragHelper* clip_drag_helper_new_in_process(CatcherRun run, DragFilesCallback files, DragEventCallback event,
                                            void* context, std::chrono::milliseconds ready_limit = kCatcherReadyLimit);
int clip_drag_helper_alive(DragHelper* h);
// 0 or -1 (refused from the reader thread itself).
int clip_drag_helper_stop(DragHelper* h);
void clip_drag_catch(DragHelper* h, int32_t x, int32_t y);
void clip_drag_hide(DragHelper* h);
int clip_drag_grip(DragHelper* h, int32_t grip, int32_t x, int32_t y, const uint8_t* data, size_t length,
                   const char* name);
void clip_drag_ungrip(DragHelper* h, int32_t grip);
// Grip `grip`'s files as file URIs (none: they cannot be had), in one write: "grip-uris N COUNT" and
// a line per URI. URIs that hold a line break or pass the helper's line length are left out.
void clip_drag_grip_uris(DragHelper* h, int32_t grip, const std::vector<std::string>& uris);

}  // namespace kvx::clip
