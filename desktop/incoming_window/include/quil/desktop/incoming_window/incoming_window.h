#pragma once
// The request window "incoming": the small window in which the person at this computer answers a
// viewer's request. What it shows is a publication of one request, named by a window revision that
// grows with every publication, release and reset; the window is prepared (data sent) by an open
// step and shown only after its page reported the exact current revision, its capture exclusion
// succeeded, and only while that publication is still current.
//
//   IncomingWindow w(env, title, on_shown);
//   w.schedule_show(input);                   // any thread: publishes, posts the open step
//   w.present(sh, "incoming", "3");           // the page's present call (main thread)
//   w.release("req-1");                       // any thread: posts the clear step
//
// Locks: "incoming payload" before "incoming ownership" whenever both are held, each only for the
// comparisons and copies; none is held across a window operation, an event, a log line or a post.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/session_pill/private_window.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

struct IncomingKey {
  std::optional<uint64_t> received_at;
  std::optional<uint64_t> deadline_at;
  std::string req;
  uint64_t revision = 0;
  uint64_t queued = 0;
  bool operator==(const IncomingKey&) const = default;
};

struct IncomingPayload {
  IncomingKey key;
  json::Value value;
};

// A window revision as the page sends it: an optional "+" and decimal digits, no overflow, and it
// must read back as the same text (so "+3", "03", "" and "-1" are refused).
std::optional<uint64_t> incoming_revision_read(std::string_view text);

// The request record's keys that reach the window, in their order.
inline constexpr std::string_view kIncomingRequestKeys[] = {
    "req",          "viewer_name",   "account_age_days", "first_contact", "sas",           "requested_perms",
    "linked_perms", "is_agent",      "temporary",        "viewer_address", "viewer_device", "in_address_book",
    "complaints",   "timeout_s",     "received_at",      "deadline_at",   "queue_size",    "queue_position",
    "queue_capacity", "awaiting_show", "viewer_from"};

class IncomingWindow {
public:
  // `title`: the shell's title for a new window; `wall_ms`: the wall clock (ms since 1970);
  // `request_shown`: tells the host that the request (req, revision in decimal) is on screen, off
  // the main thread, its result not looked at.
  IncomingWindow(PrivateWindowEnv env, std::function<std::string()> title, std::function<uint64_t()> wall_ms,
                 std::function<void(std::string req, std::string revision)> request_shown);

  // ---- for the incoming-request code; any thread, never waits for the window
  // Publishes {request, rotating?, received_at?, deadline_at?, queued?}: the new owner of the window.
  std::optional<IncomingPayload> publish(const json::Value& input);
  void schedule_show(const json::Value& input);
  // Publishes {request: record} and answers the published request (the record unchanged when refused).
  json::Value payload_from_request(json::Value record);
  void release(std::string_view req);
  void reset();
  bool is_presented(std::string_view req, std::string_view revision);

  // ---- the page's commands (main thread)
  tl::expected<json::Value, std::string> ready(std::string_view window);
  tl::expected<void, std::string> present(std::string_view window, std::string_view revision);
  tl::expected<void, std::string> resize(shell::Shell& sh, double height);

  // The steps posted to the main thread (public for the tests that run them in a chosen order).
  void open_step(shell::Shell& sh, const IncomingKey& key, const json::Value& payload);
  void show_step(shell::Shell& sh, const IncomingKey& key, const std::string& window);
  void clear_step(shell::Shell& sh, uint64_t revision);

  const PrivateWindowEnv& env() const { return env_; }

private:
  bool current_locked(const IncomingKey& k) const { return current_owner_ && *current_owner_ == k; }
  bool take_pending_locked(const IncomingKey& k);
  bool take_pending(const IncomingKey& k);
  bool current(const IncomingKey& k);
  void log(std::string_view text) const;
  // Raises the revision; none at its maximum (an internal error: nothing changes).
  std::optional<uint64_t> next_revision_locked();
  void post_clear(uint64_t revision);
  // Release (`req`: only while that request owns the window) or reset (none): a new revision, no
  // owner, no payload, and the clear step posted.
  void end_publication(std::optional<std::string_view> req);

  PrivateWindowEnv env_;
  std::function<std::string()> title_;
  std::function<uint64_t()> wall_ms_;
  std::function<void(std::string, std::string)> request_shown_;

  std::mutex payload_m_;  // "incoming payload"
  std::optional<IncomingPayload> payload_;
  std::mutex owner_m_;  // "incoming ownership"
  std::optional<IncomingKey> current_owner_;
  std::optional<IncomingKey> pending_;
  uint64_t window_revision_ = 0;
  uint64_t last_handled_ = 0;
  uint64_t last_shown_ = 0;
};

// The window's settings at creation.
shell::WindowSpec incoming_window_spec(const json::Value& payload, const std::string& title);

// The app's side of the incoming requests (host.h): the request window, the chime, the main window's
// focus. Its "incoming owner" lock is never held together with the window's.
class AppIncomingHooks final : public IncomingHooks {
public:
  AppIncomingHooks(std::shared_ptr<IncomingWindow> window, std::function<bool()> main_focused,
                   std::function<void()> chime)
      : window_(std::move(window)), main_focused_(std::move(main_focused)), chime_(std::move(chime)) {}
  bool main_window_focused() override { return main_focused_ && main_focused_(); }
  void incoming_window_schedule_show(json::Value payload) override;
  void incoming_window_release(std::string_view req) override;
  void incoming_window_reset() override { window_->reset(); }
  bool incoming_is_presented(std::string_view req, std::string_view revision) override {
    return window_->is_presented(req, revision);
  }
  std::optional<json::Value> incoming_payload_from_request(const json::Value& request) override {
    return window_->payload_from_request(request);
  }
  void play_chime() override {
    if (chime_) chime_();
  }

private:
  std::shared_ptr<IncomingWindow> window_;
  std::function<bool()> main_focused_;
  std::function<void()> chime_;
  std::mutex owner_m_;  // "incoming owner"
  std::optional<std::string> owner_;
};

}  // namespace quil::desktop
