#pragma once
// Named kernel events that a service owns and other processes set ("Global\QuilmarCtrlAltDel").
// Linux has none: an event is a FIFO named after it (without the "Global\" prefix) in the events
// folder ($QUIL_EVENTS_DIR, else /run/quilmar-app/events), which only the service may create.
// The service keeps it open for reading while it waits; setting writes one byte.
//
//   if (auto e = quil::named_event::open_for_set("Global\\QuilmarCtrlAltDel")) ok = e->set();
//   else /* no service waits on it */;
#include <filesystem>
#include <optional>
#include <string>

namespace quil::named_event {

std::filesystem::path events_dir();

// An event opened with the right to set it.
class Setter {
 public:
  explicit Setter(int fd) : fd_(fd) {}
  Setter(Setter&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Setter(const Setter&) = delete;
  Setter& operator=(const Setter&) = delete;
  ~Setter();
  bool set();

 private:
  int fd_;
};

// Opens an event that exists and is waited on; none (errno kept) when it is missing or nobody
// waits on it.
std::optional<Setter> open_for_set(const std::string& name);

// The service side: creates the event (when missing) and waits on it. A file of that name that is
// not a FIFO, or a FIFO another user owns, is replaced: whoever made it could read the requests.
class Waiter {
 public:
  Waiter(Waiter&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();
  // Waits up to `timeout_ms` for the event; true when it was set (every set since the last wait
  // counts as one).
  bool wait(int timeout_ms);
  // For a caller that polls several things at once: readable when the event is set; `drain` reads
  // the sets away and tells whether there were any.
  int fd() const { return fd_; }
  bool drain();
  static std::optional<Waiter> create(const std::string& name);

 private:
  explicit Waiter(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quil::named_event
