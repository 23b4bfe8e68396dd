#include "quil/host/catcher.h"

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

namespace quil::host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGripLife = std::chrono::seconds(5);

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

// The catcher's window thread: posted messages, the grip's timer, and the two report functions.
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

class CatcherWindow {
public:
  bool post(Message m) {
    std::lock_guard g(m_);
    if (closed_) return false;
    queue_.push_back(std::move(m));
    cv_.notify_one();
    return true;
  }
  // The message loop; returns when the window is closed.
  void run() {
    for (;;) {
      std::unique_lock g(m_);
      const bool timed = held_.has_value();
      auto ready = [&] { return !queue_.empty() || (held_ && Clock::now() >= grip_deadline_); };
      if (timed)
        cv_.wait_until(g, grip_deadline_, ready);
      else
        cv_.wait(g, ready);
      if (held_ && queue_.empty() && Clock::now() >= grip_deadline_) {
        const int32_t id = held_->id;
        held_.reset();
        g.unlock();
        clip_catcher_report_grip(3, id, kGripTimedOut);
        continue;
      }
      Message msg = std::move(queue_.front());
      queue_.pop_front();
      if (std::holds_alternative<Close>(msg)) {
        closed_ = true;  // the window is destroyed: a held grip's object is released unreported
        held_.reset();
        return;
      }
      g.unlock();
      handle(std::move(msg));
    }
  }

private:
  void handle(Message msg) {
    if (auto* c = std::get_if<Catch>(&msg)) {
      std::lock_guard g(m_);
      armed_ = true;
      shown_ = true;
      at_ = *c;
    } else if (std::holds_alternative<Hide>(msg)) {
      std::lock_guard g(m_);
      shown_ = false;
    } else if (auto* u = std::get_if<Ungrip>(&msg)) {
      std::optional<int32_t> gone;
      {
        std::lock_guard g(m_);
        if (held_ && u->id >= held_->id) {
          gone = held_->id;
          held_.reset();
        }
      }
      if (gone) clip_catcher_report_grip(3, *gone, kGripCancelled);
    } else if (auto* r = std::get_if<GripRecord>(&msg)) {
      std::optional<int32_t> replaced;
      {
        std::lock_guard g(m_);
        if (held_) replaced = held_->id;
        held_ = std::move(*r);
        grip_deadline_ = Clock::now() + kGripLife;
      }
      if (replaced) clip_catcher_report_grip(3, *replaced, kGripReplaced);
      std::lock_guard g(m_);
      if (held_) clip_catcher_report_grip(1, held_->id, 0);
    } else if (auto* f = std::get_if<Files>(&msg)) {
      bool report;
      {
        std::lock_guard g(m_);
        report = armed_ && !f->paths.empty();
        armed_ = false;
      }
      if (f->paths.size() > static_cast<size_t>(kCatcherMaxPaths)) f->paths.resize(kCatcherMaxPaths);
      if (report) clip_catcher_report_files(f->paths);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool closed_ = false;
  bool armed_ = false, shown_ = false;
  Catch at_{0, 0};
  std::optional<GripRecord> held_;
  Clock::time_point grip_deadline_{};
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
      if (auto bytes = clip_hex_decode(name)) c.record.name = utf16_of(*bytes, 260);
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
  for (;;) {
    ssize_t n = ::read(input_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        if (line.size() < kCatcherLineLimit) line.push_back(chunk[i]);  // the rest of a long line is dropped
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
          g_window.load()->post(Ungrip{c.id});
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
  g_window.load()->post(Close{});
}

int catcher_run_fds(int commands_fd, int answers_fd) {
  // One catcher at a time in a process: its answers and its window are the process's.
  static std::mutex one_at_a_time;
  std::lock_guard g(one_at_a_time);
  CatcherWindow window;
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
