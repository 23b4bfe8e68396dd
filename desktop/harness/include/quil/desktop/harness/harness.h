#pragma once
// The desktop's engine façade with a recording app shell, for tests and the demo: every front-end
// event and every call of the shell becomes one line ("event engine-host {...}", "window opened
// <req> <revision>", "window released <req>", "window reset", "chime"), kept in order and, when
// asked, printed.
//
//   auto shell = std::make_shared<HarnessShell>();
//   Engine engine(harness_app(folder, shell));
//   auto status = native_host_start(engine);
//   auto line = shell->wait_for([](const HarnessLine& l) { return l.event == "engine-incoming"; });
//
// The focus switch says whether the main window has the keyboard focus (requests then go to the main
// window; else to the request window). A request on screen is the shell's last payload at its revision.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quil/base/json.h"
#include "quil/desktop/engine/host.h"

namespace quil::desktop {

struct HarnessLine {
  std::string kind;   // "event", "window opened", "window released", "window reset", "chime"
  std::string event;  // the event's name
  std::string text;   // the event's JSON, or the req (and revision) of a window line
  json::Value json;   // the event's JSON parsed (null otherwise)
  std::string line() const;
};

class HarnessShell final : public EventEmitter, public IncomingHooks, public HostServices {
public:
  // EventEmitter
  void emit(std::string_view name, std::string_view json) override;
  // IncomingHooks
  bool main_window_focused() override { return focused_.load(); }
  void incoming_window_schedule_show(json::Value payload) override;
  void incoming_window_release(std::string_view req) override;
  void incoming_window_reset() override;
  bool incoming_is_presented(std::string_view req, std::string_view revision) override;
  std::optional<json::Value> incoming_payload_from_request(const json::Value& request) override;
  void play_chime() override;
  // HostServices
  bool signed_in() override { return signed_in_.load(); }
  bool signed_in_as(std::string_view account_id) override;
  std::string app_id() override;
  std::optional<SecretBytes> read_secret(std::string_view name) override;
  tl::expected<void, std::string> put_secret(std::string_view name, const SecretBytes& value) override;
  tl::expected<void, std::string> remove_secret(std::string_view name) override;
  void fetch_ticket_keys(HostState& host) override;
  // Records "complaint <claimed>" and answers with the switch's outcome.
  void report_abuse(std::vector<uint8_t> host_ticket, std::optional<std::string> claimed,
                    std::function<void(tl::expected<void, std::string>)> done) override;
  void set_complaint_failure(std::optional<std::string> error) {
    std::lock_guard l(m_);
    complaint_error_ = std::move(error);
  }

  // Switches.
  void set_focused(bool on) { focused_ = on; }
  void set_signed_in(bool on, std::string account = "") {
    std::lock_guard l(m_);
    signed_in_ = on;
    account_ = std::move(account);
  }
  void set_app_id(std::string id) {
    std::lock_guard l(m_);
    app_id_ = std::move(id);
  }
  void set_print(bool on) { print_ = on; }

  // What happened so far, and waiting for a line (from index `from` on) that `want` accepts.
  std::vector<HarnessLine> lines();
  std::optional<HarnessLine> wait_for(const std::function<bool(const HarnessLine&)>& want, size_t from = 0,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  size_t size();
  // The window's current payload and its revision (none: the window shows nothing).
  std::optional<std::pair<json::Value, uint64_t>> window();
  std::optional<SecretBytes> peek_secret(std::string_view name);

private:
  void add(HarnessLine l);
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HarnessLine> lines_;
  std::atomic<bool> focused_{false}, signed_in_{true}, print_{false};
  std::string account_, app_id_ = "quilmar-app.desktop";
  uint64_t revision_ = 0;
  std::optional<json::Value> payload_;  // the request on screen (window or main window)
  std::map<std::string, SecretBytes, std::less<>> secrets_;
  std::optional<std::string> complaint_error_;
};

// An App over `root` (data/ and logs/ below it) whose emitter, hooks and services are `shell`.
App harness_app(const std::filesystem::path& root, std::shared_ptr<HarnessShell> shell, std::string version = "1.0.59");

}  // namespace quil::desktop
