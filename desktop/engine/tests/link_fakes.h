#pragma once
// What the host-service link's tests put around a link: the front end's event channel, the app
// shell's request window and the credential store, all recording; and the squatter, a socket server
// that a test runs as another user (the test program itself, staged where that user can run it).
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quil/desktop/engine/host.h"
#include "quil/platform/local_socket.h"

namespace quil::desktop::testing {

struct Recorder final : EventEmitter {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view name, std::string_view json) override {
    std::lock_guard l(m);
    events.emplace_back(name, json);
  }
  std::vector<std::string> of(std::string_view name) {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& [n, j] : events)
      if (n == name) out.push_back(j);
    return out;
  }
};

struct Shell final : IncomingHooks {
  std::mutex m;
  bool focused = false;
  int chimes = 0;
  std::vector<std::string> shown, released;
  std::string presented;     // "<req>@<revision>" on screen
  std::string any_revision;  // every request is on screen at this revision
  bool main_window_focused() override { return focused; }
  void incoming_window_schedule_show(json::Value payload) override {
    std::lock_guard l(m);
    shown.push_back(json::compact_text(payload));
  }
  void incoming_window_release(std::string_view req) override {
    std::lock_guard l(m);
    released.emplace_back(req);
  }
  void incoming_window_reset() override {}
  bool incoming_is_presented(std::string_view req, std::string_view rev) override {
    std::lock_guard l(m);
    return (!any_revision.empty() && rev == any_revision) || presented == std::string(req) + "@" + std::string(rev);
  }
  std::optional<json::Value> incoming_payload_from_request(const json::Value& r) override { return r; }
  void play_chime() override { ++chimes; }
};

struct Secrets final : HostServices {
  std::mutex m;
  std::optional<SecretBytes> stored;
  std::atomic<bool> signed_in_now{false};
  bool signed_in() override { return signed_in_now; }
  bool signed_in_as(std::string_view) override { return false; }
  std::string app_id() override { return "test"; }
  // Runs once, after the read took the stored value and before it returns it.
  std::function<void()> after_read;
  std::optional<SecretBytes> read_secret(std::string_view) override {
    std::optional<SecretBytes> read;
    {
      std::lock_guard l(m);
      read = stored;
    }
    if (auto then = std::exchange(after_read, nullptr)) then();
    return read;
  }
  tl::expected<void, std::string> put_secret(std::string_view, const SecretBytes& v) override {
    std::lock_guard l(m);
    stored = v;
    return {};
  }
  std::optional<std::string> removal_refused;  // the store keeps the entry and says this
  tl::expected<void, std::string> remove_secret(std::string_view) override {
    std::lock_guard l(m);
    if (removal_refused) return tl::unexpected(*removal_refused);
    stored.reset();
    return {};
  }
  void fetch_ticket_keys(HostState&) override {}
  // The account service's ticket keys as the next fetches answer them (none: not signed in).
  std::optional<std::vector<host::TicketKey>> network_keys;
  std::atomic<int> key_fetches{0};
  void fetch_network_keys(
      std::function<void(tl::expected<std::vector<host::TicketKey>, std::string>)> done) override {
    std::optional<std::vector<host::TicketKey>> keys;
    {
      std::lock_guard l(m);
      keys = network_keys;
    }
    ++key_fetches;
    if (keys)
      done(*keys);
    else
      done(tl::unexpected(std::string("unauthorized")));
  }
  // Complaints as "<claimed or -> <ticket bytes>"; the service's answer is `complaint_error` (none: taken).
  std::vector<std::string> complaints;
  std::optional<std::string> complaint_error;
  bool hold_complaints = false;  // the answers wait in `held` until the test gives them
  std::vector<std::function<void(tl::expected<void, std::string>)>> held;
  void report_abuse(std::vector<uint8_t> ticket, std::optional<std::string> claimed,
                    std::function<void(tl::expected<void, std::string>)> done) override {
    std::optional<std::string> error;
    {
      std::lock_guard l(m);
      complaints.push_back(claimed.value_or("-") + " " + std::to_string(ticket.size()));
      error = complaint_error;
      if (hold_complaints) {
        held.push_back(std::move(done));
        return;
      }
    }
    if (error)
      done(tl::unexpected(*error));
    else
      done({});
  }
  size_t complaint_count() {
    std::lock_guard l(m);
    return complaints.size();
  }
};

// In a test program's static set-up: when $QUIL_LINK_SQUAT names a socket path, serves it (writing
// "<path>.ready" once listening), takes one client, records in "<path>.bytes" how many bytes the
// client wrote before it went, and ends the process. Otherwise does nothing.
inline int squat_if_asked() {
  const char* path = std::getenv("QUIL_LINK_SQUAT");
  if (!path) return 0;
  auto l = local::LocalListener::listen(path);
  if (!l) _exit(3);
  std::ofstream(std::string(path) + ".ready") << "1";
  auto c = l->accept();
  size_t total = 0;
  char buf[256];
  while (c) {
    auto n = c->read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  std::ofstream(std::string(path) + ".bytes") << total;
  _exit(0);
}

// Runs `program` (a staged copy of the test program) as nobody, squatting at `sock`; its process id.
inline pid_t start_squatter(const std::string& program, const std::string& sock) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUIL_LINK_SQUAT", sock.c_str(), 1);
    ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace quil::desktop::testing
