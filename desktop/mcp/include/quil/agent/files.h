#pragma once
// The agent's file transfers: the transfer table (ids "t1", "t2", ...) that ties a tool call, the
// engine's "transfer" reports and the session registry together, the upload and download runs, and
// the upload_files / download_files tools with their progress lines and journal records.
//
//   auto table = std::make_shared<AgentTransfers>();
//   auto id = table->create("s-1", /*upload*/ true, offer, std::nullopt, TransferState::ready_to_paste, {}, 2);
//   table->event("s-1", report);       // {"send": offer, "state": "run", "got": 10, "total": 99}
//   files_upload_run(ctx, args, geometry, screen);   // one tool result
//
// Uploads are matched to reports by their offer number, downloads by their save number; a
// download's report that comes before its save number is known is parked (at most 64 of them) and
// applied when the number is recorded. Reports for transfers the table does not know are dropped.
// Records stay for the life of the table; lookups by id, offer and save number are indexed.
//
// Locks: the table lock, then the parked-queue lock; neither is held across a wait, a view call or
// the marking of a finished download (which runs with the record flagged `marking`). Waiters wake on
// the change signal or every 100 ms.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/server.h"
#include "quil/agent/shared.h"
#include "quil/base/json.h"
#include "quil/records/agent/tool_args.h"

namespace quil::agent {

namespace fs = std::filesystem;

struct AgentTransfer {
  std::string id;
  std::string session;
  bool upload = false;
  uint32_t offer_id = 0;
  std::optional<uint32_t> save_id;
  bool awaiting_save = false;
  std::optional<fs::path> folder;
  std::optional<std::string> path;  // the last "path" the engine reported
  uint64_t items = 0;
  uint64_t got = 0;
  uint64_t total = 0;
  double bytes_per_second = 0;
  std::optional<uint64_t> sample_at;  // monotonic microseconds
  uint64_t sample_got = 0;
  std::optional<std::string> error;
  bool marking = false;
  bool marked = false;
  TransferState state = TransferState::in_progress;
};

inline bool transfer_running(TransferState s) {
  return s == TransferState::ready_to_paste || s == TransferState::in_progress;
}

inline constexpr size_t kParkedReports = 64;
// Why the host answered a files offer with its failure: nothing there could save them (a host
// running as root with nobody signed in at its screen has no one to save them for).
inline constexpr std::string_view kMsgFilesRefused =
    "the remote computer refused the files: nobody there can take them now (no one is signed in at its screen, or "
    "its clipboard does not work)";
inline constexpr uint64_t kRateSampleUs = 50'000;
inline constexpr uint64_t kTransferPollUs = 100'000;

// What marks a finished download (files_mark_download_tree unless a test gives another).
using TreeMarker = std::function<tl::expected<void, std::string>(const fs::path&)>;

class AgentTransfers {
public:
  explicit AgentTransfers(TreeMarker mark = {});

  // A new record; its id. No change signal.
  std::string create(const std::string& session, bool upload, uint32_t offer, std::optional<uint32_t> save,
                     TransferState state, std::optional<fs::path> folder, uint64_t items);
  std::optional<AgentTransfer> get(const std::string& id) const;
  // The newest in-progress record of the session.
  std::optional<AgentTransfer> latest_running(const std::string& session) const;
  // The session has a record in progress.
  bool running(const std::string& session) const;
  // Any state to any state, with the reason of a failure when given; Failed also ends the wait for a
  // save number. Raises the change signal.
  void set_state(const std::string& id, TransferState state, std::optional<std::string> error = std::nullopt);
  // Records a download's save number and applies a parked report for it (which may mark files on
  // disk); whether the record is still alive (ready, in progress or done).
  bool update(const std::string& id, uint32_t save);
  // Applies one engine report of the session's view.
  void event(const std::string& session, const json::Value& report);
  // Every running record of the session: its save or offer cancelled in the view, the record Cancelled.
  void cancel_session(const std::string& session, AgentHost& host);
  // The progress lines of the session's running transfers, in table order.
  std::vector<std::string> progress_lines(const std::string& session) const;
  size_t parked() const;
  // Marks a file or folder this side wrote as downloaded, with the table's marker.
  tl::expected<void, std::string> mark(const fs::path& p) const { return mark_(p); }

  // The change signal: the count of changes so far, and a wait for the next one (at most `us`).
  uint64_t changes() const;
  void wait_change(uint64_t seen, uint64_t us) const;

private:
  AgentTransfer* find_locked(const std::string& id);
  const AgentTransfer* find_locked(const std::string& id) const;
  void clear_awaiting_locked(AgentTransfer& t);
  void drop_parked_if_none_awaits_locked(const std::string& session);
  void signal();

  TreeMarker mark_;
  mutable std::mutex m_;
  std::vector<AgentTransfer> list_;
  // Indexes into the list: a download by (session, save), an upload by (session, offer); the first
  // record of a key wins, as a scan in table order would find it.
  using Index = std::unordered_map<std::string, std::unordered_map<uint32_t, size_t>>;
  Index by_save_, by_offer_;
  std::unordered_map<std::string, size_t> awaiting_;  // session -> records awaiting their save number
  mutable std::mutex queue_m_;
  std::map<std::pair<std::string, uint32_t>, json::Value> queue_;
  std::atomic<uint32_t> counter_{0};

  mutable std::mutex signal_m_;
  mutable std::condition_variable signal_cv_;
  uint64_t changes_ = 0;
};

// "{upload|download} {id}: {percent}%, {done} of {total} MB, {rate} MB/s" for each running transfer
// of the session, in the order given.
std::vector<std::string> mcp_transfer_progress_text(const std::vector<AgentTransfer>& transfers,
                                                    const std::string& session);
// {"bytes_per_second", "got", "state", "total", "transfer"}
json::Value files_transfer_json(const AgentTransfer& t);
// The result that describes a download record: its listing when done, "still going", or the
// "ended" refusal (an ended download's empty folders are removed up to, not including, the root).
json::Value files_download_result(const TransferRoots& roots, const AgentTransfer& t);

// --- the runs ---

inline constexpr uint64_t kTransferWaitUs = 45'000'000;
inline constexpr uint64_t kClipboardConfirmUs = 3'000'000;
inline constexpr uint64_t kFreshFilesUs = 3'000'000;
inline constexpr uint64_t kDiskReserve = 1'073'741'824;
inline constexpr uint64_t kProgressEveryUs = 2'000'000;

// How a run waits: at most `us`, earlier when the table changes after `seen` (the real waits), or
// by moving a test clock.
using RunWait = std::function<void(uint64_t us, const AgentTransfers* table, uint64_t seen)>;
RunWait real_run_wait();

struct RunContext {
  AgentHost* host = nullptr;
  std::string session;
  TransferRoots roots;
  RunWait wait;
  // Free bytes on a folder's volume; none: unknown (the check is skipped).
  std::function<std::optional<uint64_t>(const fs::path&)> free_space;
  Sleeper sleeper() const;
};

// The newest record after waiting up to `limit_us` for it to finish; none when the table lost it.
std::optional<AgentTransfer> files_transfer_wait(const RunContext& ctx, const std::string& id, uint64_t limit_us);

// The picture geometry of the session's latest screenshot and the current screen size, for drop_at.
struct DropGeometry {
  PictureGeometry shot;
  std::pair<uint32_t, uint32_t> screen{1, 1};
};
// A point in screenshot pixels on the current screen (rounded, clamped), or the refusal text.
tl::expected<std::pair<int32_t, int32_t>, std::string> files_map_point(const PictureGeometry& shot,
                                                                       std::pair<uint32_t, uint32_t> screen,
                                                                       const Point& p);

json::Value files_upload_run(const RunContext& ctx, const UploadArgs& args, const std::optional<DropGeometry>& geo);
json::Value files_download_run(const RunContext& ctx, const DownloadArgs& args);

// --- the tools ---

// upload_files or download_files on the caller's session: the gates, the roots, the run with a
// progress line every 2 s for the session's newest transfer in progress, and one journal record.
json::Value tool_files(AgentService& service, const std::string& tool, const json::Value& args,
                       const CallerInfo& caller, const ProgressReporter* progress);

}  // namespace quil::agent
