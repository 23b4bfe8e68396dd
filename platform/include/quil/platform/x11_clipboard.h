#pragma once
// The text clipboard on X11: the CLIPBOARD selection, read and owned by an unmapped window of ours.
//
// One `X11Clipboard` per clipboard thread, used only on that thread. Changes of the selection's owner
// come as XFixes selection notices (`listening()`); without XFixes the caller polls `poll_owner()`.
// Each notice or found change counts `sequence()` up, as the system's clipboard sequence number would.
// Texts go as UTF8_STRING (STRING and TEXT too); a text larger than one request goes in INCR steps,
// and INCR texts of other owners are read the same way. "Ours" is our window owning the selection.
//
// Waiting: `wait(fds...)` is left to the caller, which polls `fd()` beside its own wake descriptor and
// calls `pump()` when it is readable (and after every wake, since Xlib may hold events already read).
//
//   auto cb = quil::clip::X11Clipboard::open(":5");
//   cb->set_text("hello");                      // we own CLIPBOARD now
//   for (const auto& n : cb->pump()) ...        // owner changes (n.ours: the owner is our window)
//   auto text = cb->read_text(1000);            // the current owner's UTF8_STRING
//
// Promises: `set_promise` takes the selection offering targets whose values are made only when a
// program asks (inside `pump()`, on the clipboard thread). A value that takes long to make (bytes
// pulled from the other computer) is held instead: `hold` keeps the request and the requestor waits
// while the thread goes on serving everything else; `answer(ticket, ...)` gives the value later, on
// the clipboard thread. Held requests still waiting when the promise goes are refused. Whoever makes a
// value bounds it with a deadline of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quil::clip {

// The target a password manager adds to a copy it wants kept off clipboard histories, with the value
// that marks it.
inline constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";
inline constexpr const char* kPasswordHintSecret = "secret";

struct OwnerChange {
  bool ours = false;  // the new owner is our window
  bool none = false;  // nobody owns the selection now
  uint32_t sequence = 0;
};

class X11Clipboard {
 public:
  virtual ~X11Clipboard() = default;
  // Null when the display cannot be opened or the window cannot be made.
  static std::unique_ptr<X11Clipboard> open(const char* display);

  virtual bool listening() const = 0;
  // False once the connection to the display broke; nothing works on it any more.
  virtual bool alive() const = 0;
  virtual int fd() const = 0;
  // Handles every queued event: serves the texts we own, forgets a lost ownership, collects notices.
  virtual std::vector<OwnerChange> pump() = 0;
  virtual uint32_t sequence() const = 0;
  // The fallback check: when the owner differs from the last one seen, counts a change and returns it.
  virtual std::optional<OwnerChange> poll_owner() = 0;
  // Whether a change newer than `c` has been seen (its notice collected, or queued and collected now).
  // Reads always reach the current owner, so what was read for `c` may be that newer change's, and its
  // own notice will read it again: asked after the reads, true means `c` is not to be sent.
  virtual bool superseded(const OwnerChange& c) = 0;
  virtual bool owned_by_us() = 0;

  // The targets the current owner offers; empty when none or it did not answer in time.
  virtual std::vector<std::string> targets(int timeout_ms) = 0;
  // One target's value as bytes (INCR followed), or nullopt.
  virtual std::optional<std::string> read(const char* target, int timeout_ms) = 0;
  // UTF8_STRING, else STRING; nullopt when there is no text.
  virtual std::optional<std::string> read_text(int timeout_ms) = 0;
  // Takes the selection with this text (and extra targets with their values); false when the server
  // did not give it to us.
  virtual bool set_text(const std::string& text, const std::vector<std::pair<std::string, std::string>>& extra = {}) = 0;

  // A target's value, made when a program asks for it; nullopt refuses that request.
  using Render = std::function<std::optional<std::string>(const std::string& target)>;
  // Asked first at a request: true keeps it held under `ticket` until answer(); false has `render`
  // make the value at once.
  using Hold = std::function<bool(const std::string& target, uint64_t ticket)>;
  // Takes the selection offering `targets` (TARGETS lists them), each value made by `render` at a
  // request or held by `hold`; false when the server did not give the selection to us.
  virtual bool set_promise(const std::vector<std::string>& targets, Render render, Hold hold = nullptr) = 0;
  // Answers a held request with its value, or refuses it (nullopt); a ticket not held is ignored.
  virtual void answer(uint64_t ticket, std::optional<std::string> value) = 0;
  // Forgets the promise; when our window still owns the selection for it, nobody owns it afterwards.
  virtual void drop_promise() = 0;
  // Whether a promise of ours is on the selection now.
  virtual bool promising() const = 0;
};

}  // namespace quil::clip
