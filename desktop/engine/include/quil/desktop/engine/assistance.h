#pragma once
// Remote help on the receiving computer: the start (hosted in this process, or leased from the host
// worker), the stop that every way of ending comes to, the status the front end reads, the session
// pill's confirmations and the watchdog that stops an admitted session whose pill went away.
//
//   AssistanceApp app{engine, account, server, windows, link};   // link null: host in process
//   auto status = assistance_start_local(app);   // {"id","state":"inviting","code":"...",...}
//   assistance_indicator_touch(app, "pill", id);  // the pill, every 2 s
//   auto ended = assistance_stop_run(app, nullptr, false);         // the end button
//
// One start, stop or end runs at a time: each holds the Engine's assistance turn for its whole run.
// A stop asked for while a start runs sets the stopping flag first, so the start gives up at its
// next check point ("assistance-cancelled") and leaves nothing behind. Slot locks ("assistance
// owner", "assistance archive", "local preparation", "service preparation", a record's own) are
// held for one read or swap each, never across a wait. Waits read the clock seam.
//
// Errors are short texts: "assistance-busy", "assistance-report-capacity", "assistance-cancelled",
// "assistance-stale", "assistance-not-found", "assistance-indicator-unavailable",
// "assistance-window-refused", "assistance-storage-unavailable", "assistance-identity-unavailable",
// "assistance-unavailable", "assistance-start-failed", "assistance-stop-failed", the account's kinds
// and the temporary identity's texts.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/assistance.h"
#include "quil/base/json.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/assistance_tasks.h"
#include "quil/desktop/engine/native.h"

namespace quil::account {
struct ReceiverAssistance;
struct ReportDraft;
}

namespace quil::desktop {

class ServiceLink;
struct PendingRequestEntry;

inline constexpr size_t kAssistanceArchiveMax = 128;
inline constexpr size_t kAssistancePreparationsMax = 16;
inline constexpr uint64_t kWatchdogPeriodMs = 1000;
inline constexpr std::string_view kTemporaryAssistanceFolder = "temporary-assistance";

using NetworkKey = std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>>;

// The windows of the app shell as remote help uses them ("main", "pill").
class AssistanceWindows {
public:
  virtual ~AssistanceWindows() = default;
  // The window exists and is on screen (a failed query is false).
  virtual bool window_visible(std::string_view label) = 0;
  // Its native handle (the X window id), none without the window.
  virtual std::optional<uint64_t> window_handle(std::string_view label) = 0;
  // Closes the pill of this assistance and restores the main window; returns when done.
  virtual void session_pill_hide(std::string_view assistance_id) = 0;
  virtual void main_window_hide() = 0;
  // Creates or refreshes the live pill with `payload`, reveals it and minimises the main window; the
  // pill's error text (for example "session-indicator-stale"). Without a shell: no pill.
  virtual tl::expected<void, std::string> session_pill_show(const json::Value& payload) {
    (void)payload;
    return tl::unexpected(std::string("assistance-indicator-unavailable"));
  }
  virtual void main_window_minimize() {}
};

// The account server's side of an assistance, each request awaited to its end.
class AssistanceServer {
public:
  virtual ~AssistanceServer() = default;
  using Receiver = std::shared_ptr<account::ReceiverAssistance>;
  // The identity signed by the engine key of `folder` (hosted in process).
  virtual tl::expected<Receiver, std::string> receiver_signed(const std::array<uint8_t, 32>& nonce,
                                                              const std::array<uint8_t, 32>& host_key,
                                                              std::string_view name, const std::string& folder) = 0;
  // An unsigned identity whose statement the host worker signs; then its signature checked.
  virtual tl::expected<Receiver, std::string> receiver_unsigned(const std::array<uint8_t, 32>& nonce,
                                                                const std::array<uint8_t, 32>& host_key,
                                                                std::string_view name, std::string_view platform) = 0;
  virtual tl::expected<void, std::string> receiver_check(Receiver& receiver, const std::vector<uint8_t>& signature) = 0;
  virtual std::vector<uint8_t> statement(const Receiver& receiver) = 0;
  virtual std::array<uint8_t, 32> discovery_secret(const Receiver& receiver) = 0;
  // POST /v1/assistance; GET /v1/network/keys; DELETE and GET /v1/assistance/{id}.
  virtual tl::expected<AssistanceCreated, std::string> create(const Receiver& receiver) = 0;
  virtual tl::expected<std::vector<NetworkKey>, std::string> network_keys(const Receiver& receiver) = 0;
  virtual void withdraw(const Receiver& receiver) = 0;  // the outcome is not needed
  virtual std::optional<uint64_t> report_until(const Receiver& receiver) = 0;
  // POST /v1/assistance/{id}/approve, the admission checked against the network keys (the helper's
  // answer). POST /v1/assistance/{id}/report with a draft (the report). Both through quil-account
  // unless a test plays the server.
  virtual tl::expected<account::VerifiedAdmission, std::string> approve(const Receiver& receiver,
                                                                        const host::Claim& claim);
  virtual tl::expected<account::ReportAck, std::string> report(const Receiver& receiver,
                                                               const account::ReportDraft& draft,
                                                               std::string_view claimed);
};

// The account server through quil-account's requests, each run to its end on a private runtime.
std::shared_ptr<AssistanceServer> assistance_server_real();

// What the assistance flow reaches of the app. Lives as long as the tasks it starts: keep it shared.
struct AssistanceApp {
  Engine& engine;
  Account& account;
  std::shared_ptr<AssistanceServer> server;
  std::shared_ptr<AssistanceWindows> windows;  // null: no windows (nothing to hide, no pill)
  ServiceLink* link = nullptr;                 // set: the host worker hosts
  // Started beside the watchdog for each new assistance (the claim follower); may be empty.
  std::function<void(std::shared_ptr<AssistanceApp>, std::shared_ptr<AssistanceRecord>)> claim_follower;
  // Removes a stopped assistance's key folder; empty: `assistance_key_cleanup`.
  std::function<tl::expected<void, std::string>(const std::filesystem::path&, std::string_view)> remove_keys;
  // Ends the app with code 0 (the exit that waited for the stop); may be empty.
  std::function<void()> exit_app;
  // Runs the host start on the main thread; empty: on the calling thread.
  std::function<tl::expected<void, std::string>(std::function<void()>)> run_on_main;
  // The engine's: each stop or background request is counted before it begins, each watchdog is
  // kept there; the engine's end wakes and joins the watchdogs and waits for the rest.
  std::shared_ptr<AssistanceTasks> tasks = engine.assistance_tasks;
};
using AssistanceAppPtr = std::shared_ptr<AssistanceApp>;

// ---- the state

// Fails with "assistance-stale" unless `r` is the current record (the same object) and its gate is
// neither closing nor ended, and no stop was asked for.
tl::expected<void, std::string> assistance_ensure_current(Engine& engine, AssistanceRecord& r);
// Files the current record away for its report before a new start: drops archived records whose
// report window closed, then adds the current one when its report is still possible and its id is
// not there yet. "assistance-report-capacity" when 128 are kept already.
tl::expected<void, std::string> assistance_archive_current(Engine& engine);

// A helper's request the worker announced belongs to the installed claim: this assistance, not an
// agent, its deadline (ms) still ahead, and the gate claimed by that very helper key and name.
bool assistance_request_matches_claim(AssistanceRecord& r, const PendingRequestEntry& request);
// Does the worker still run this assistance as the claim installation expects? True ("stale") when
// the start is 6 s old or older and the worker's status does not confirm it (without a lease: true).
// A session the worker shows is remembered; with `checked`, a session seen earlier answers true.
bool assistance_worker_session_probe(ServicePreparation& prep, bool checked);

// <app data>/temporary-assistance/<name>, created; "assistance-storage-unavailable".
tl::expected<std::filesystem::path, std::string> assistance_storage_check(const App& app, std::string_view name);
// Removes the engine key files of the folder; "assistance-key-cleanup-failed" when they stay.
tl::expected<void, std::string> assistance_key_cleanup(const App& app, const std::filesystem::path& folder,
                                                       std::string_view local_id);
// Withdraws a local preparation: keys removed, identity ended, slot emptied (each failure keeps it).
tl::expected<void, std::string> local_preparation_take(AssistanceApp& app);

// ---- what the front end reads

// {"id","state","code","expires_at","expired","helper","host","report_available","report_pending",
// "report_sent","report_draft"}; the code only with a host status and while inviting or claimed.
json::Value assistance_state_json(AssistanceRecord& r, const std::optional<json::Value>& host);
// The assistance_status body: {"state":"ending"} while a start prepares, {"state":"idle"} with none.
json::Value assistance_status_snapshot(AssistanceApp& app);

// ---- the session pill

// The pill's confirmation: "assistance-indicator-unavailable" from another window or an invisible
// pill, "assistance-not-found", "assistance-stale", or the worker heartbeat's error.
tl::expected<void, std::string> assistance_indicator_touch(AssistanceApp& app, std::string_view window,
                                                           std::string_view id);
// Does a pill for `id` (none: no assistance) belong to the current assistance?
bool assistance_indicator_current(AssistanceApp& app, const std::optional<std::string>& id, bool ended_mode);

// One watchdog check: false when the watchdog is done (the gate closed, or the stop was started).
bool assistance_watchdog_check(const AssistanceAppPtr& app, const std::shared_ptr<AssistanceRecord>& r);
// Every second (clock seam) from one second after the start; ends after the check that says so, or
// at once when the engine's tasks stop. Runs on a follower thread of the engine's tasks.
void assistance_indicator_watchdog(AssistanceAppPtr app, std::shared_ptr<AssistanceRecord> r);

// ---- start and stop

// The assistance_start command's body: the status of the new assistance.
tl::expected<json::Value, std::string> assistance_start_local(const AssistanceAppPtr& app);
// The start's exchange with the host worker (prepare, sign, publish, start).
tl::expected<json::Value, std::string> assistance_start_service(const AssistanceAppPtr& app,
                                                                const std::shared_ptr<ServicePreparation>& prep,
                                                                std::string_view local_id, uint64_t indicator_hwnd);

// Ends the current assistance (`expected`: only that one; none: whatever is current, and starts
// still preparing). In expiry mode an admitted helper's session goes on.
tl::expected<void, std::string> assistance_stop_run(const AssistanceAppPtr& app,
                                                    std::shared_ptr<AssistanceRecord> expected, bool expiry);
void assistance_spawn_stop(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r);
void assistance_spawn_expire_stop(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r);
void assistance_spawn_followers(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r);

// The end button of the main window ("assistance-window-refused" from any other).
tl::expected<void, std::string> assistance_end(const AssistanceAppPtr& app, std::string_view window);
// A window of the assistance went away or the app quits: mark, close the gate, stop in the background.
void assistance_close_and_stop(const AssistanceAppPtr& app);
// The main window asks to close: true when an assistance holds it open until its stop hid it.
bool assistance_end_on_main_close(const AssistanceAppPtr& app);

// The app is asked to exit: true when an assistance holds the exit back until its stop succeeded
// (then `exit_app` runs; a failed stop keeps the app running).
bool assistance_stop_before_exit(const AssistanceAppPtr& app);

// The host status "engine-host" carries after a stop: not hosting.
json::Value assistance_stopped_host_status(std::string_view assistance_id);

}  // namespace quil::desktop
