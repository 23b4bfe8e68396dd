#pragma once
// The second half of an open view's life: its status and control callbacks, the monitor thread that
// samples its statistics once a second, the session report made once (at the session's end or at the
// close, whichever comes first) and its upload, the re-dial of a pairing whose address answered for
// another computer, and the removal of a finished remote-help session's key folder.
//
//   native_spawn_view_monitor(engine, id);                        // after the view is registered
//   native_on_view_status(ctx, 6, "напрямую ...");                // connected: report started
//   native_view_close_report(native);                            // UI-thread close: last sample, report
//
// Locks: "views" before a view's "report" (monitor); the report lock is never held across a native
// call or a callout.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/desktop/engine/connect.h"
#include "quil/desktop/engine/report.h"
#include "quil/desktop/engine/views.h"

namespace quil::desktop {

// The agent side hears these control keys of a view.
bool control_key_for_agent(std::string_view key);

// The view's statistics as the report samples them.
StatsSample stats_sample_of(const SessionStats& s);

// Fires the close signal (once) and marks the view not open.
void native_view_signal_end(ViewContext& c);
// Finishes the view's report once and hands it to its upload.
void native_report_send(ViewContext& c);
// The close's part on the UI thread, before the viewer stops: the end signal, a last sample of a
// connected session, the report.
void native_view_close_report(NativeView& n);

// One pass of a view's monitor: false when no view is open or the id is gone (the thread ends).
bool native_view_monitor_pass(Engine& e, std::string_view view_id);
// The monitor thread: a pass every second until it answers false or the engine ends.
void native_spawn_view_monitor(Engine& e, std::string view_id);

// Waits of the background tasks; tests replace them.
using TaskSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
asio::awaitable<void> task_sleep_real(std::chrono::milliseconds d);

inline constexpr auto kReportRetryWait = std::chrono::seconds(10);
// Sends the report, once more after 10 s when the first send met "network", and logs the line.
// "signed_out" from the account: nothing is sent or logged. Each send is bounded by the account
// client's request limits, so the task always ends.
asio::awaitable<void> session_report_task(std::shared_ptr<ConnectAccount> account, SessionReport report,
                                          TaskSleep sleep = task_sleep_real);

inline constexpr auto kRedialBusyLimit = std::chrono::seconds(2);
// The re-dial of a pairing at `candidate`: admitted again for the candidate's address of this minute,
// then the open view connects there. A failure after the view was found sends failed "service".
asio::awaitable<void> connect_admission_task(Engine& e, std::shared_ptr<ConnectAccount> account,
                                             std::string view_id, uint8_t candidate,
                                             TaskSleep sleep = task_sleep_real);

// Removes <temporary-assistance>/<key id> with everything in it; a missing folder counts as removed.
// Every refusal or error: "assistance-key-cleanup-failed".
tl::expected<void, std::string> native_assistance_key_cleanup(const std::filesystem::path& temporary_assistance,
                                                              const std::filesystem::path& key_folder,
                                                              std::string_view key_id);

}  // namespace quil::desktop
