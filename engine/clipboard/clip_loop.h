#pragma once
// The text clipboard on both sides of a session.
//
// Each side runs one clipboard thread (`ClipLoop`) that owns an X11 clipboard window. The thread hears
// every change of the local clipboard (XFixes notices, and a 500 ms check for changes that came without
// one), hands it to its side's logic, and runs the work other threads post to it: texts from the other
// computer to put on the clipboard, questions, take-backs. All clipboard access of a side happens on
// its thread; other threads only post (a posted task owns what it captured: nothing is freed by hand).
//
//   host side   host_clip.h: HostClipboard, one per host object
//   viewer side engine/viewer/view_clip.h: one thread per process serving every view
//
// Locks: the loop's queue lock is a leaf, held only to move tasks. The loop calls its handlers with no
// lock held; what they take is their own business.
//
//   ClipLoop loop;
//   ClipLoop::Handlers h;
//   h.on_change = [](quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c) { ... };
//   loop.start(":5", std::move(h), 2000);        // true: the window exists
//   loop.post([](quil::clip::X11Clipboard& cb) { cb.set_text("hello"); });
//   loop.stop();
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quil/platform/x11_clipboard.h"

namespace kvx::clip {

class ClipLoop {
 public:
  using Task = std::function<void(quil::clip::X11Clipboard&)>;
  struct Handlers {
    std::function<void(quil::clip::X11Clipboard&)> on_ready;  // once the window exists
    std::function<void(quil::clip::X11Clipboard&, const quil::clip::OwnerChange&)> on_change;
    std::function<void(quil::clip::X11Clipboard&)> on_timer;  // every timer_ms
    std::function<void(quil::clip::X11Clipboard&)> on_end;    // last, on the thread
    int timer_ms = 500;
  };

  ClipLoop() = default;
  ~ClipLoop() { stop(); }
  ClipLoop(const ClipLoop&) = delete;
  ClipLoop& operator=(const ClipLoop&) = delete;

  // Starts the thread on `display` ("" = $DISPLAY) and waits up to `ready_ms` (negative: without limit)
  // for its window; true when the window exists.
  bool start(const std::string& display, Handlers handlers, int ready_ms);
  // Queues a task for the thread; false when there is no window or the loop is closing.
  bool post(Task task);
  // Ends the loop and joins it (from any thread but its own).
  void stop();
  bool on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }
  bool has_window() const { return window_.load() != 0; }

 private:
  void run(std::string display);

  Handlers h_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable ready_cv_;
  int ready_ = 0;
  std::vector<Task> tasks_;
  std::atomic<int> window_{0};
  std::atomic<int> closing_{0};
  int wake_fd_ = -1;
};

// The 32-bit FNV-1a hash of a text's bytes (offset basis 0x811C9DC5, prime 16,777,619).
uint32_t clip_fnv1a32(const char* data, size_t len);

// The gate of the host's "not sent" log lines: each reason at most once in 10 s.
enum class Unsent { ours, hidden, busy, off };
struct UnsentGate {
  uint64_t last[4] = {0, 0, 0, 0};
  bool logged[4] = {false, false, false, false};
};
// The line to log, or "" when the same reason was logged less than 10 s ago.
std::string clip_note_unsent(UnsentGate& gate, Unsent reason, unsigned long error, uint64_t now);

// Whether the owner's copy carries the password managers' mark (target and value).
bool clip_marked_secret(quil::clip::X11Clipboard& cb, int timeout_ms);

}  // namespace kvx::clip
