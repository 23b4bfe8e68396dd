#include "quil/engine/catcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "catcher_x11.h"
#include "clip_x11_bridge.h"
#include "quil/platform/ole.h"
#include "host_clip.h"

namespace quil::host {
namespace {

namespace ole = quil::ole;
using Clock = std::chrono::steady_clock;
constexpr auto kGripLife = std::chrono::seconds(5);
// How long a drag waits for the worker's files: its whole save, and the last read that may stall
// past it.
constexpr auto kWorkerFilesWait =
    std::chrono::milliseconds(kvx::clip::kClipSaveDeadlineMs) + std::chrono::seconds(150);

std::mutex g_output_lock;
int g_output_fd = 1;
std::atomic<int32_t> g_highest_ungripped{0};

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the worker notices the pipe's end itself
    done += static_cast<size_t>(n);
  }
}

// UTF-8 to UTF-16, at most `room` units with the closing zero; invalid input gives an empty name.
std::u16string utf16_of(const std::vector<uint8_t>& s, size_t room) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size() && s[i] != 0) {
    uint32_t cp;
    const uint8_t c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {};
    cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    i += len;
    const size_t units = cp >= 0x10000 ? 2 : 1;
    if (out.size() + units + 1 > room) break;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The catcher's window thread: posted messages, the catch and grip timers, the two windows on the
// person's display when there is one, and the two report functions.
struct Catch {
  int32_t x, y;
};
struct Hide {};
struct Ungrip {
  int32_t id;
};
struct Close {};
struct Files {
  std::vector<std::string> paths;
};
using Message = std::variant<Catch, Hide, Ungrip, GripRecord, Close, Files>;

constexpr auto kCatchTick = std::chrono::milliseconds(40);
constexpr int kNudgeTicks = 15;   // 600 ms of looking for a drag
constexpr int kCaughtTicks = 75;  // 3 s shown after a catch

// The held grip's files as a text/uri-list: their paths, or the promised files saved for the program
// they are dropped on (in the person's temporary folder, as pastes are).
std::string uris_of(ole::DataObject& obj) {
  kvx::clip::ClipX11Options save;
  save.save_root_now = kvx::clip::clip_paste_root;
  return kvx::clip::clip_uri_list_of(obj, save);
}

// A held grip's files: its data object when this process reaches it, else the worker's to give.
struct HeldFiles {
  std::shared_ptr<ole::DataObject> object;
  bool from_worker = false;
  explicit operator bool() const { return object || from_worker; }
};

class CatcherWindow {
public:
  CatcherWindow() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    surface_ = CatcherSurface::open();
  }
  ~CatcherWindow() {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  // Whether the windows exist (a display was opened).
  bool has_surface() const { return surface_ != nullptr; }
  bool post(Message m) {
    std::lock_guard g(m_);
    if (closed_) return false;
    queue_.push_back(std::move(m));
    const char one = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &one, 1);
    return true;
  }
  // The message loop; returns when the window is closed.
  void run() {
    for (;;) {
      wait();
      if (surface_)
        surface_->pump([this](std::vector<std::string> paths) { entered(std::move(paths)); },
                       [this](Time t) { pressed(t); });
      timers();
      for (;;) {
        std::unique_lock g(m_);
        if (queue_.empty()) break;
        Message msg = std::move(queue_.front());
        queue_.pop_front();
        if (std::holds_alternative<Close>(msg)) {
          closed_ = true;  // the window is destroyed: a held grip's object is released unreported
          held_.reset();
          object_ = {};
          g.unlock();
          surface_.reset();
          return;
        }
        g.unlock();
        handle(std::move(msg));
      }
    }
  }

private:
  // Until a message, an event of the display or the next timer.
  void wait() {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    {
      std::lock_guard g(m_);
      if (!queue_.empty()) return;
      if (held_) next = grip_deadline_;
    }
    if (ticking_ && (!next || next_tick_ < *next)) next = next_tick_;
    int ms = -1;
    if (next) ms = *next <= now ? 0 : int(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {surface_ ? surface_->fd() : -1, POLLIN, 0}};
    if (wake_[0] < 0) ms = ms < 0 || ms > 20 ? 20 : ms;  // no pipe: look at the queue often
    ::poll(p, 2, ms);
    char buf[64];
    while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  void timers() {
    const auto now = Clock::now();
    if (ticking_ && now >= next_tick_) {
      ++ticks_;
      next_tick_ = now + kCatchTick;
      bool caught;
      {
        std::lock_guard g(m_);
        caught = !armed_;
      }
      // Before a catch the pointer is moved onto the catcher, a pixel aside every other tick, so that a
      // drag loop under way looks at what lies under it.
      if (!caught && ticks_ <= kNudgeTicks && surface_) surface_->nudge(at_.x + (ticks_ % 2), at_.y);
      if ((!caught && ticks_ > kNudgeTicks) || ticks_ > kCaughtTicks) {
        ticking_ = false;
        if (surface_) surface_->hide_catcher();
      }
    }
    std::optional<int32_t> timed_out;
    {
      std::lock_guard g(m_);
      if (held_ && now >= grip_deadline_) {
        timed_out = held_->id;
        held_.reset();
        object_ = {};
      }
    }
    if (timed_out) {
      if (surface_) surface_->hide_grip();
      clip_catcher_report_grip(3, *timed_out, kGripTimedOut);
    }
  }

  // A drag entered the catcher with these files: reported once per catch.
  void entered(std::vector<std::string> paths) {
    bool report;
    {
      std::lock_guard g(m_);
      report = armed_ && !paths.empty();
      if (report) armed_ = false;
    }
    if (paths.size() > static_cast<size_t>(kCatcherMaxPaths)) paths.resize(kCatcherMaxPaths);
    if (report) clip_catcher_report_files(paths);
  }

  // The left button went down on the grip: its drag runs here until it ends.
  void pressed(Time time) {
    int32_t id;
    HeldFiles files;
    std::string name;  // of the drag image
    {
      std::lock_guard g(m_);
      if (!held_ || !object_) return;
      id = held_->id;
      name = held_->image_name;
      held_.reset();
      files = std::move(object_);
      object_ = {};
    }
    if (g_highest_ungripped.load() >= id) {
      surface_->hide_grip();
      clip_catcher_report_grip(3, id, kGripCancelled);
      return;
    }
    // The program dropped on asked for the files and none could be had (their save for the person
    // failed): the drop was this side's to carry, not the program's to refuse.
    bool none_given = false;
    const auto result = surface_->drag(
        time, name,
        [&] {
          std::string list = files.object ? uris_of(*files.object) : worker_files(id);
          none_given = list.empty();
          return list;
        },
        [id] { return g_highest_ungripped.load() >= id; },
        [this](std::vector<std::string> paths) { entered(std::move(paths)); });
    files = {};
    const bool taken = result.end == xdnd::DragEnd::dropped;
    if (none_given && !result.copied) {
      clip_catcher_report_grip(3, id, kGripNoFiles);
      return;
    }
    clip_catcher_report_grip(2, id, taken && result.copied ? static_cast<int32_t>(ole::kDropEffectCopy) : 0);
  }

  void handle(Message msg) {
    if (auto* c = std::get_if<Catch>(&msg)) {
      {
        std::lock_guard g(m_);
        armed_ = true;
      }
      at_ = *c;
      ticks_ = 0;
      ticking_ = true;
      next_tick_ = Clock::now() + kCatchTick;
      if (surface_) surface_->show_catcher(c->x, c->y);
    } else if (std::holds_alternative<Hide>(msg)) {
      ticking_ = false;
      if (surface_) surface_->hide_catcher();
    } else if (auto* u = std::get_if<Ungrip>(&msg)) {
      std::optional<int32_t> gone;
      {
        std::lock_guard g(m_);
        if (held_ && u->id >= held_->id) {
          gone = held_->id;
          held_.reset();
          object_ = {};
        }
      }
      if (gone && surface_) surface_->hide_grip();
      if (gone) clip_catcher_report_grip(3, *gone, kGripCancelled);
    } else if (auto* r = std::get_if<GripRecord>(&msg)) {
      // The other side's files: the data object when this process reaches it (the in-process helper),
      // else the worker's, which it saves for the person when a program asks the drag for them. Either
      // way the grip window shows and a press on it starts a drag. Without that window (no display, or
      // it went away) the grip fails at once: the worker's press would land on the program beneath
      // and turn the other side's drag into a press and move there.
      HeldFiles obj;
      ole::unmarshal_data_object(r->data.data(), r->data.size(), obj.object);
      obj.from_worker = !obj.object;
      std::optional<int32_t> replaced;
      {
        std::lock_guard g(m_);
        if (held_) replaced = held_->id;
        held_.reset();
        object_ = {};
      }
      if (replaced && surface_) surface_->hide_grip();
      if (replaced) clip_catcher_report_grip(3, *replaced, kGripReplaced);
      const int32_t id = r->id;
      bool shown = false;
      {
        std::lock_guard g(m_);
        held_ = std::move(*r);
        object_ = std::move(obj);
        grip_deadline_ = Clock::now() + kGripLife;
        shown = surface_ && surface_->show_grip(held_->x, held_->y);
        if (!shown) {
          held_.reset();
          object_ = {};
        }
      }
      if (id && shown) clip_catcher_report_grip(1, id, 0);
      if (id && !shown) clip_catcher_report_grip(3, id, kGripNoWindow);
    } else if (auto* f = std::get_if<Files>(&msg)) {
      entered(std::move(f->paths));
    }
  }

public:
  // The worker's answer to "grip-files" (command thread): the URIs of grip `id`'s files.
  void files_answered(int32_t id, std::vector<std::string> uris) {
    std::lock_guard g(files_m_);
    if (id != asked_) return;  // no drag waits for these
    answer_ = std::move(uris);
    files_cv_.notify_all();
  }
  // A grip was let go, or the commands ended: a drag waiting for the worker's files looks again.
  void wake_files(bool ended) {
    std::lock_guard g(files_m_);
    if (ended) commands_ended_ = true;
    files_cv_.notify_all();
  }

private:
  // Grip `id`'s files as a text/uri-list, from the worker (window thread, inside the grip's drag).
  std::string worker_files(int32_t id) {
    {
      std::lock_guard g(files_m_);
      asked_ = id;
      answer_.reset();
    }
    clip_catcher_ask_files(id);
    std::unique_lock g(files_m_);
    files_cv_.wait_for(g, kWorkerFilesWait,
                       [&] { return answer_ || commands_ended_ || g_highest_ungripped.load() >= id; });
    std::string list;
    if (answer_)
      for (const std::string& u : *answer_) list += u + "\r\n";
    asked_ = 0;
    answer_.reset();
    return list;
  }

  std::mutex m_;
  std::deque<Message> queue_;
  bool closed_ = false;
  bool armed_ = false;
  std::optional<GripRecord> held_;
  HeldFiles object_;  // the held grip's files
  // The worker's files for a drag: the grip asked for (0: none) and its answer.
  std::mutex files_m_;
  std::condition_variable files_cv_;
  int32_t asked_ = 0;
  std::optional<std::vector<std::string>> answer_;
  bool commands_ended_ = false;
  Clock::time_point grip_deadline_{};
  int wake_[2] = {-1, -1};
  std::unique_ptr<CatcherSurface> surface_;
  // Window thread only: the catch timer.
  Catch at_{0, 0};
  bool ticking_ = false;
  int ticks_ = 0;
  Clock::time_point next_tick_{};
};

std::atomic<CatcherWindow*> g_window{nullptr};

}  // namespace

std::optional<std::vector<uint8_t>> clip_hex_decode(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

CatcherCommand catcher_parse_line(std::string_view line_in) {
  const std::string line(line_in);
  CatcherCommand c;
  int a = 0, b = 0, d = 0, start = 0;
  if (std::sscanf(line.c_str(), "catch %d %d", &a, &b) == 2) {
    c.kind = CatcherCommand::catch_at;
    c.x = a, c.y = b;
    return c;
  }
  if (line == "hide") {
    c.kind = CatcherCommand::hide;
    return c;
  }
  if (std::sscanf(line.c_str(), "ungrip %d", &a) == 1) {
    c.kind = CatcherCommand::ungrip;
    c.id = a;
    return c;
  }
  int used = 0;
  if (std::sscanf(line.c_str(), "grip-uris %d %d%n", &a, &b, &used) == 2 && static_cast<size_t>(used) == line.size()) {
    if (b < 0 || b > kCatcherMaxPaths) return c;
    c.kind = CatcherCommand::grip_uris;
    c.id = a;
    c.count = b;
    return c;
  }
  if (std::sscanf(line.c_str(), "grip %d %d %d %n", &a, &b, &d, &start) == 3 && start > 0) {
    c.id = a;
    const size_t blank = line.find(' ', static_cast<size_t>(start));
    if (blank == std::string::npos) {
      c.kind = CatcherCommand::grip_failed;
      return c;
    }
    auto data = clip_hex_decode(std::string_view(line).substr(start, blank - start));
    if (!data) {
      c.kind = CatcherCommand::grip_failed;
      return c;
    }
    c.kind = CatcherCommand::grip;
    c.record.id = a;
    c.record.x = b;
    c.record.y = d;
    c.record.data = std::move(*data);
    const std::string_view name = std::string_view(line).substr(blank + 1);
    if (name != "-") {
      // A name that does not decode costs only the drag image.
      if (auto bytes = clip_hex_decode(name)) {
        c.record.name = utf16_of(*bytes, 260);
        if (!c.record.name.empty()) c.record.image_name.assign(bytes->begin(), bytes->end());
      }
    }
    return c;
  }
  return c;
}

int32_t catcher_raise_ungripped(std::atomic<int32_t>& highest, int32_t id) {
  int32_t now = highest.load();
  while (id > now && !highest.compare_exchange_weak(now, id)) {
  }
  return highest.load();
}

void catcher_set_output(int fd) {
  std::lock_guard g(g_output_lock);
  g_output_fd = fd;
}

void clip_catcher_report_files(const std::vector<std::string>& paths) {
  std::lock_guard g(g_output_lock);
  write_all(g_output_fd, "files " + std::to_string(paths.size()) + "\n");
  for (const auto& p : paths) write_all(g_output_fd, p + "\n");
}

void clip_catcher_report_grip(int kind, int32_t id, int32_t code) {
  char buf[64];
  if (kind == 1)
    std::snprintf(buf, sizeof buf, "gripped %d\n", id);
  else if (kind == 2)
    std::snprintf(buf, sizeof buf, "grip-done %d %d\n", id, code);
  else
    std::snprintf(buf, sizeof buf, "grip-failed %d %d\n", id, code);
  std::lock_guard g(g_output_lock);
  write_all(g_output_fd, buf);
}

void clip_catcher_ask_files(int32_t id) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "grip-files %d\n", id);
  std::lock_guard g(g_output_lock);
  write_all(g_output_fd, buf);
}

void catcher_simulate_files(const std::vector<std::string>& paths) {
  if (CatcherWindow* w = g_window.load()) w->post(Files{paths});
}

void clip_catcher_commands(int input_fd) {
  std::string line;
  line.reserve(kCatcherLineLimit);
  char chunk[kCatcherReadChunk];
  auto one_failed = [](int32_t id) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "grip-failed %d\n", id);
    std::lock_guard g(g_output_lock);
    write_all(g_output_fd, buf);
  };
  // The URI lines that follow a "grip-uris" line: whatever they say.
  int32_t uris_for = 0;
  int uris_left = 0;
  std::vector<std::string> uris;
  for (;;) {
    ssize_t n = ::read(input_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        if (line.size() < kCatcherLineLimit) line.push_back(chunk[i]);  // the rest of a long line is dropped
        continue;
      }
      if (uris_left > 0) {
        uris.push_back(std::move(line));
        line.clear();
        if (--uris_left == 0) g_window.load()->files_answered(uris_for, std::move(uris));
        continue;
      }
      CatcherCommand c = catcher_parse_line(line);
      line.clear();
      switch (c.kind) {
        case CatcherCommand::catch_at:
          g_window.load()->post(Catch{c.x, c.y});
          break;
        case CatcherCommand::hide:
          g_window.load()->post(Hide{});
          break;
        case CatcherCommand::ungrip:
          catcher_raise_ungripped(g_highest_ungripped, c.id);
          g_window.load()->wake_files(false);
          g_window.load()->post(Ungrip{c.id});
          break;
        case CatcherCommand::grip_uris:
          uris.clear();
          uris_for = c.id;
          uris_left = c.count;
          if (uris_left == 0) g_window.load()->files_answered(uris_for, {});
          break;
        case CatcherCommand::grip: {
          const int32_t id = c.record.id;
          if (!g_window.load()->post(std::move(c.record))) one_failed(id);
          break;
        }
        case CatcherCommand::grip_failed:
          one_failed(c.id);
          break;
        case CatcherCommand::ignore:
          break;
      }
    }
  }
  g_window.load()->wake_files(true);
  g_window.load()->post(Close{});
}

int catcher_run_fds(int commands_fd, int answers_fd, const std::function<void(bool)>& ready) {
  // One catcher at a time in a process: its answers and its window are the process's. A second one is
  // turned away at once rather than kept waiting for the first to end: whoever starts it waits for
  // its word.
  static std::mutex one_at_a_time;
  std::unique_lock g(one_at_a_time, std::try_to_lock);
  if (!g.owns_lock()) {
    if (ready) ready(false);
    return 1;
  }
  CatcherWindow window;
  // In a process of the host's, a catcher without its windows ends, and its host does not start it.
  // The helper process answers its commands all the same: its host reads what it can do from them.
  if (ready) {
    ready(window.has_surface());
    if (!window.has_surface()) return 1;
  }
  g_window = &window;
  g_highest_ungripped = 0;  // a new helper: no grip of it was let go yet
  catcher_set_output(answers_fd);
  std::thread commands;
  try {
    commands = std::thread([commands_fd] { clip_catcher_commands(commands_fd); });
  } catch (const std::system_error&) {
    g_window = nullptr;
    return 1;
  }
  window.run();
  commands.join();  // the window closes only when the commands end
  g_window = nullptr;
  return 0;
}

int clip_catcher_main() { return catcher_run_fds(0, 1); }

}  // namespace quil::host
