#include "quil/agent/files.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "quil/agent/act.h"
#include "quil/agent/engine.h"
#include "quil/agent/field.h"
#include "quil/agent/helpers.h"
#include "quil/agent/journal.h"
#include "quil/agent/paths.h"
#include "quil/agent/result.h"
#include "quil/base/clock.h"
#include "quil/desktop/lib/steps.h"
#include "quil/platform/user_files.h"

namespace quil::agent {

// --- the table ---

namespace {

// A non-negative integer member of a report.
std::optional<uint64_t> report_number(const json::Value& report, std::string_view key) {
  const json::Value* v = report.find(key);
  if (!v) return std::nullopt;
  if (v->is_u64()) return v->as_u64();
  if (v->is_i64() && v->as_i64() >= 0) return uint64_t(v->as_i64());
  return std::nullopt;
}

std::optional<size_t> id_index(std::string_view id) {
  if (id.size() < 2 || id[0] != 't') return std::nullopt;
  uint64_t n = 0;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9' || n > UINT32_MAX) return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n == 0) return std::nullopt;
  return size_t(n - 1);
}

template <class Index>
std::optional<size_t> index_find(const Index& index, const std::string& session, uint32_t n) {
  auto s = index.find(session);
  if (s == index.end()) return std::nullopt;
  auto it = s->second.find(n);
  if (it == s->second.end()) return std::nullopt;
  return it->second;
}

constexpr std::string_view kQueueExceeded = "download completion queue exceeded";

}  // namespace

AgentTransfers::AgentTransfers(TreeMarker mark) : mark_(std::move(mark)) {
  if (!mark_) mark_ = [](const fs::path& p) { return files_mark_download_tree(p); };
}

std::string AgentTransfers::create(const std::string& session, bool upload, uint32_t offer,
                                   std::optional<uint32_t> save, TransferState state, std::optional<fs::path> folder,
                                   uint64_t items) {
  std::lock_guard lock(m_);
  // Counted and appended under one lock, so a record's place in the list follows from its id.
  const uint32_t n = ++counter_;
  AgentTransfer t;
  t.id = "t" + std::to_string(n);
  t.session = session;
  t.upload = upload;
  t.offer_id = offer;
  t.save_id = save;
  t.awaiting_save = !upload && !save;
  t.folder = std::move(folder);
  t.items = items;
  t.state = state;
  const size_t at = list_.size();
  if (upload) by_offer_[session].emplace(offer, at);
  if (save) by_save_[session].emplace(*save, at);
  if (t.awaiting_save) ++awaiting_[session];
  std::string id = t.id;
  list_.push_back(std::move(t));
  return id;
}

AgentTransfer* AgentTransfers::find_locked(const std::string& id) {
  auto at = id_index(id);
  if (!at || *at >= list_.size() || list_[*at].id != id) return nullptr;
  return &list_[*at];
}

const AgentTransfer* AgentTransfers::find_locked(const std::string& id) const {
  return const_cast<AgentTransfers*>(this)->find_locked(id);
}

std::optional<AgentTransfer> AgentTransfers::get(const std::string& id) const {
  std::lock_guard lock(m_);
  const AgentTransfer* t = find_locked(id);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<AgentTransfer> AgentTransfers::latest_running(const std::string& session) const {
  std::lock_guard lock(m_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if (it->session == session && it->state == TransferState::in_progress) return *it;
  return std::nullopt;
}

bool AgentTransfers::running(const std::string& session) const {
  std::lock_guard lock(m_);
  return std::any_of(list_.begin(), list_.end(), [&](const AgentTransfer& t) {
    return t.session == session && t.state == TransferState::in_progress;
  });
}

void AgentTransfers::clear_awaiting_locked(AgentTransfer& t) {
  if (!t.awaiting_save) return;
  t.awaiting_save = false;
  auto it = awaiting_.find(t.session);
  if (it != awaiting_.end() && --it->second == 0) awaiting_.erase(it);
}

void AgentTransfers::drop_parked_if_none_awaits_locked(const std::string& session) {
  if (awaiting_.contains(session)) return;
  std::lock_guard q(queue_m_);
  auto from = queue_.lower_bound({session, 0});
  auto to = from;
  while (to != queue_.end() && to->first.first == session) ++to;
  queue_.erase(from, to);
}

void AgentTransfers::signal() {
  {
    std::lock_guard lock(signal_m_);
    ++changes_;
  }
  signal_cv_.notify_all();
}

uint64_t AgentTransfers::changes() const {
  std::lock_guard lock(signal_m_);
  return changes_;
}

void AgentTransfers::wait_change(uint64_t seen, uint64_t us) const {
  std::unique_lock lock(signal_m_);
  signal_cv_.wait_for(lock, std::chrono::microseconds(us), [&] { return changes_ != seen; });
}

void AgentTransfers::set_state(const std::string& id, TransferState state, std::optional<std::string> error) {
  {
    std::lock_guard lock(m_);
    if (AgentTransfer* t = find_locked(id)) {
      t->state = state;
      if (error) t->error = std::move(error);
      if (state == TransferState::failed) clear_awaiting_locked(*t);
      drop_parked_if_none_awaits_locked(t->session);
    }
  }
  signal();
}

bool AgentTransfers::update(const std::string& id, uint32_t save) {
  std::optional<json::Value> kept;
  std::string session;
  {
    std::lock_guard lock(m_);
    AgentTransfer* t = find_locked(id);
    if (!t) return false;
    t->save_id = save;
    clear_awaiting_locked(*t);
    by_save_[t->session].emplace(save, size_t(t - list_.data()));
    session = t->session;
    {
      std::lock_guard q(queue_m_);
      auto it = queue_.find({session, save});
      if (it != queue_.end()) {
        kept = std::move(it->second);
        queue_.erase(it);
      }
    }
    drop_parked_if_none_awaits_locked(session);
  }
  if (kept) event(session, *kept);
  std::lock_guard lock(m_);
  const AgentTransfer* t = find_locked(id);
  return t && (transfer_running(t->state) || t->state == TransferState::done);
}

void AgentTransfers::event(const std::string& session, const json::Value& report) {
  const auto save = report_number(report, "save");
  const auto send = report_number(report, "send");
  std::unique_lock lock(m_);
  AgentTransfer* t = nullptr;
  if (save) {
    if (auto at = index_find(by_save_, session, uint32_t(*save))) {
      t = &list_[*at];
      if (t->marked || t->marking || t->state == TransferState::done || t->state == TransferState::failed) return;
    }
  } else if (send) {
    if (auto at = index_find(by_offer_, session, uint32_t(*send))) t = &list_[*at];
  }
  if (!t) {
    // A download's report before its save number is known waits for it; anything else is dropped.
    if (!save || *save > 2147483647u || !awaiting_.contains(session)) return;
    std::unique_lock q(queue_m_);
    const std::pair<std::string, uint32_t> key{session, uint32_t(*save)};
    if (queue_.size() >= kParkedReports && !queue_.contains(key)) {
      q.unlock();
      for (auto& r : list_)
        if (r.session == session && r.awaiting_save) {
          r.state = TransferState::failed;
          r.error = std::string(kQueueExceeded);
          clear_awaiting_locked(r);
        }
      // Nothing of this session waits any more: its parked reports would only hold the queue full.
      drop_parked_if_none_awaits_locked(session);
      return;
    }
    queue_[key] = report;
    return;
  }

  const json::Value* state_v = report.find("state");
  const std::string state = state_v && state_v->is_string() ? state_v->as_string() : std::string();
  const bool done = state == "done";
  if (!done && t->state == TransferState::cancelled) return;

  if (auto got = report_number(report, "got")) t->got = *got;
  const uint64_t now = mono_us();
  if (!t->sample_at) {
    t->sample_at = now;
    t->sample_got = t->got;
  } else if (now > *t->sample_at && now - *t->sample_at > kRateSampleUs) {
    const double seconds = double(now - *t->sample_at) / 1e6;
    const double instant = double(t->got > t->sample_got ? t->got - t->sample_got : 0) / seconds;
    t->bytes_per_second = t->bytes_per_second > 0 ? 0.7 * t->bytes_per_second + 0.3 * instant : instant;
    t->sample_at = now;
    t->sample_got = t->got;
  }
  if (auto total = report_number(report, "total")) t->total = *total;
  if (const json::Value* p = report.find("path"); p && p->is_string()) t->path = p->as_string();

  if (state == "run") t->state = TransferState::in_progress;
  else if (done && t->upload) t->state = TransferState::done;
  else if (state == "failed") t->state = TransferState::failed;
  else if (state == "cancelled") t->state = TransferState::cancelled;
  if (t->state == TransferState::failed) {
    const json::Value* e = report.find("error");
    t->error = e ? std::optional<std::string>(json::compact_text(*e)) : std::nullopt;
  }

  if (done && !t->upload) {
    // The marking walks the disk: the record is flagged and the lock let go meanwhile.
    t->marking = true;
    const std::string id = t->id;
    const std::optional<fs::path> folder = t->folder;
    lock.unlock();
    tl::expected<void, std::string> marked =
        folder ? mark_(*folder) : tl::unexpected(std::string("download folder missing"));
    lock.lock();
    if (AgentTransfer* r = find_locked(id)) {
      r->marking = false;
      if (marked) {
        r->marked = true;
        if (r->state != TransferState::cancelled) r->state = TransferState::done;
      } else {
        r->state = TransferState::failed;
        r->error = "download-origin marking failed: " + marked.error();
      }
    }
  }
  lock.unlock();
  signal();
}

void AgentTransfers::cancel_session(const std::string& session, AgentHost& host) {
  std::vector<std::pair<bool, uint32_t>> calls;  // (a save, its number) or (an offer, its number)
  {
    std::lock_guard lock(m_);
    for (auto& t : list_) {
      if (t.session != session || !transfer_running(t.state)) continue;
      if (t.save_id)
        calls.emplace_back(true, *t.save_id);
      else if (t.upload)
        calls.emplace_back(false, t.offer_id);
      t.state = TransferState::cancelled;
    }
  }
  // The view is told with the table let go: a view call may wait on the engine.
  for (auto [is_save, n] : calls) is_save ? host.cancel_save(session, n) : host.cancel_offer(session, n);
}

std::vector<std::string> AgentTransfers::progress_lines(const std::string& session) const {
  std::vector<AgentTransfer> mine;
  std::lock_guard lock(m_);
  for (const auto& t : list_)
    if (t.session == session && transfer_running(t.state)) mine.push_back(t);
  return mcp_transfer_progress_text(mine, session);
}

size_t AgentTransfers::parked() const {
  std::lock_guard q(queue_m_);
  return queue_.size();
}

// --- texts and results ---

std::vector<std::string> mcp_transfer_progress_text(const std::vector<AgentTransfer>& transfers,
                                                    const std::string& session) {
  std::vector<std::string> lines;
  for (const auto& t : transfers) {
    if (t.session != session || !transfer_running(t.state)) continue;
    __extension__ typedef unsigned __int128 wide;
    const uint64_t percent = t.total == 0 ? 0 : uint64_t(wide(t.got) * 100 / t.total);
    char buf[192];
    std::snprintf(buf, sizeof buf, "%s %s: %llu%%, %.0f of %.0f MB, %.1f MB/s", t.upload ? "upload" : "download",
                  t.id.c_str(), static_cast<unsigned long long>(percent), double(t.got) / 1048576.0,
                  double(t.total) / 1048576.0, t.bytes_per_second / 1048576.0);
    lines.emplace_back(buf);
  }
  return lines;
}

json::Value files_transfer_json(const AgentTransfer& t) {
  json::Value v = json::Object{};
  v.set("state", transfer_state_name(t.state));
  v.set("transfer", json::Value(t.id));
  v.set("got", json::Value(t.got));
  v.set("total", json::Value(t.total));
  v.set("bytes_per_second", json::Value(std::round(t.bytes_per_second)));
  return v;
}

json::Value files_download_result(const TransferRoots& roots, const AgentTransfer& t) {
  if ((t.state == TransferState::failed || t.state == TransferState::cancelled) && t.folder)
    files_prune_empty_dirs(*t.folder, roots.download_dir);
  if (t.state == TransferState::in_progress)
    return tool_call_result(
        json::Array{tool_text_content(t.id + " still going: call download_files with transfer " + t.id + " to wait")},
        files_transfer_json(t), false);
  if (t.state == TransferState::done) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    if (t.folder)
      for (fs::directory_iterator it(*t.folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end());
    json::Value items = json::Array{};
    for (const auto& e : entries) {
      json::Value o = json::Object{};
      o.set("name", json::Value(e.path().filename().string()));
      o.set("path", json::Value(e.path().string()));
      std::error_code kind_ec;
      o.set("kind", json::Value(e.is_directory(kind_ec) && !e.is_symlink(kind_ec) ? "folder" : "file"));
      o.set("size", json::Value(files_tree_size(e.path())));
      items.push(std::move(o));
    }
    const std::string folder = t.folder ? t.folder->string() : std::string();
    json::Value structured = json::Object{};
    structured.set("state", json::Value("done"));
    structured.set("folder", json::Value(folder));
    structured.set("items", std::move(items));
    structured.set("bytes", json::Value(t.total));
    return tool_call_result(
        json::Array{tool_text_content("Saved " + std::to_string(entries.size()) + " item(s) into " + folder)},
        std::move(structured), false);
  }
  return tool_error_result(ToolErrorCode::transfer_failed, t.id + " ended: " +
                                                               std::string(transfer_state_label(t.state)) + " " +
                                                               t.error.value_or(""));
}

// --- the runs ---

RunWait real_run_wait() {
  return [](uint64_t us, const AgentTransfers* table, uint64_t seen) {
    if (table)
      table->wait_change(seen, us);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(us));
  };
}

Sleeper RunContext::sleeper() const {
  return [w = wait](uint64_t us) { w(us, nullptr, 0); };
}

std::optional<AgentTransfer> files_transfer_wait(const RunContext& ctx, const std::string& id, uint64_t limit_us) {
  const AgentTransfers& table = *ctx.roots.transfers;
  const uint64_t deadline = mono_us() + limit_us;
  while (true) {
    const uint64_t seen = table.changes();
    auto t = table.get(id);
    if (!t || !transfer_running(t->state)) return t;
    const uint64_t now = mono_us();
    if (now >= deadline) return t;
    ctx.wait(std::min(kTransferPollUs, deadline - now), &table, seen);
  }
}

tl::expected<std::pair<int32_t, int32_t>, std::string> files_map_point(const PictureGeometry& shot,
                                                                       std::pair<uint32_t, uint32_t> screen,
                                                                       const Point& p) {
  // The act side's mapping, with the drop's own refusal.
  auto mapped = act_map_point(shot, screen.first, screen.second, p[0], p[1]);
  if (!mapped || shot.picture_w == 0 || shot.picture_h == 0)
    return tl::unexpected("drop_at (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) +
                          ") is outside the screenshot, which is " + std::to_string(shot.picture_w) + "x" +
                          std::to_string(shot.picture_h) + " pixels");
  return std::make_pair(std::max(mapped->x, 0), std::max(mapped->y, 0));
}

namespace {

constexpr std::string_view kMsgPaths = "give 1 to 100 paths, or a transfer to wait for";
constexpr std::string_view kMsgShotFirst = "take a screenshot first: drop_at is its pixels";
constexpr std::string_view kMsgNoTakeFiles =
    "the remote computer does not take files in this session (its clipboard and files permission)";
constexpr std::string_view kMsgNotInClipboard =
    "the files did not get into the remote clipboard (busy there, or the network): call upload_files again";
constexpr std::string_view kMsgSessionOver = "the session is over";
constexpr std::string_view kMsgNoFiles =
    "the remote clipboard holds no files: select them there and copy (ctrl+c or cmd+c), then call again";
constexpr std::string_view kMsgOwnUpload =
    "the remote clipboard still holds the files you uploaded, nothing copied there since: select the files there and "
    "copy them (ctrl+c or cmd+c), then call again";
constexpr std::string_view kMsgNotFresh = "those files were copied before you took control or in a pause: copy them again";
constexpr std::string_view kMsgNoGiveFiles = "the remote computer does not give files in this session";
constexpr size_t kMaxPaths = 100;

json::Value upload_answer(const AgentTransfer& t) {
  return tool_call_result(json::Array{tool_text_content(t.id + ": " + std::string(transfer_state_label(t.state)))},
                          files_transfer_json(t), t.state == TransferState::failed);
}

json::Value wait_or_cancel(const RunContext& ctx, bool upload, const std::string& id, bool cancel) {
  AgentTransfers& table = *ctx.roots.transfers;
  auto rec = table.get(id);
  if (!rec || rec->session != ctx.session || rec->upload != upload)
    return tool_error_result(ToolErrorCode::bad_request,
                             std::string(upload ? "no upload " : "no download ") + json::echo_cut(id) + " in this session");
  if (cancel) {
    if (upload)
      ctx.host->cancel_offer(ctx.session, rec->offer_id);
    else if (rec->save_id)
      ctx.host->cancel_save(ctx.session, *rec->save_id);
    table.set_state(id, TransferState::cancelled);
    if (!upload && rec->folder) files_prune_empty_dirs(*rec->folder, ctx.roots.download_dir);
    json::Value structured = json::Object{};
    structured.set("state", json::Value("cancelled"));
    structured.set("transfer", json::Value(id));
    return tool_call_result(json::Array{tool_text_content(id + " cancelled")}, std::move(structured), false);
  }
  const AgentTransfer last = files_transfer_wait(ctx, id, kTransferWaitUs).value_or(*rec);
  return upload ? upload_answer(last) : files_download_result(ctx.roots, last);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t offer_items(const std::string& text) {
  auto v = json::parse(text);
  return desktop::json_items_len(v ? std::optional(std::move(*v)) : std::nullopt).value_or(0);
}

}  // namespace

json::Value files_upload_run(const RunContext& ctx, const UploadArgs& args, const std::optional<DropGeometry>& geo) {
  if (args.transfer) return wait_or_cancel(ctx, true, *args.transfer, args.cancel);
  if (!args.paths || args.paths->empty() || args.paths->size() > kMaxPaths)
    return tool_error_result(ToolErrorCode::bad_request, kMsgPaths);
  std::vector<std::string> accepted;
  for (const auto& p : *args.paths) {
    auto c = files_check_upload_paths(p, ctx.roots.upload_roots, ctx.roots.home);
    if (!c) return tool_error_result(ToolErrorCode::path_not_allowed, c.error());
    accepted.push_back(c->string());
  }
  std::optional<std::pair<int32_t, int32_t>> at;
  if (args.drop_at) {
    if (!geo) return tool_error_result(ToolErrorCode::bad_request, kMsgShotFirst);
    auto mapped = files_map_point(geo->shot, geo->screen, *args.drop_at);
    if (!mapped) return tool_error_result(ToolErrorCode::bad_request, mapped.error());
    at = *mapped;
  }
  auto offer = ctx.host->offer_files(ctx.session, accepted, false, at);
  if (!offer) return tool_error_result(ToolErrorCode::files_disabled, kMsgNoTakeFiles);
  AgentTransfers& table = *ctx.roots.transfers;
  if (at) {
    const std::string id =
        table.create(ctx.session, true, *offer, std::nullopt, TransferState::in_progress, std::nullopt, accepted.size());
    auto t = files_transfer_wait(ctx, id, kTransferWaitUs);
    if (!t) return tool_error_result(ToolErrorCode::transfer_failed, "lost");
    return upload_answer(*t);
  }
  const ViewReply reply =
      mcp_view_reply(*ctx.host, ctx.session, offer_confirmation_word(*offer), kClipboardConfirmUs, ctx.sleeper());
  if (reply != ViewReply::confirmed) {
    ctx.host->cancel_offer(ctx.session, *offer);
    return tool_error_result(ToolErrorCode::transfer_failed, reply == ViewReply::refused
                                                                 ? std::string(kMsgFilesRefused)
                                                                 : std::string(kMsgNotInClipboard));
  }
  const std::string id = table.create(ctx.session, true, *offer, std::nullopt, TransferState::ready_to_paste,
                                      std::nullopt, accepted.size());
  json::Value structured = json::Object{};
  structured.set("state", json::Value("ready_to_paste"));
  structured.set("transfer", json::Value(id));
  structured.set("items", json::Value(uint64_t(accepted.size())));
  return tool_call_result(
      json::Array{tool_text_content(std::to_string(accepted.size()) + " item(s) are the remote clipboard now (" + id +
                                    "): paste them where they belong (ctrl+v on Windows, cmd+v on macOS).")},
      std::move(structured), false);
}

json::Value files_download_run(const RunContext& ctx, const DownloadArgs& args) {
  if (args.transfer) return wait_or_cancel(ctx, false, *args.transfer, args.cancel);
  const uint64_t fresh_deadline = mono_us() + kFreshFilesUs;
  std::optional<RemoteClipboardState> st;
  while (true) {
    st = ctx.host->view_status(ctx.session);
    if (!st) return tool_error_result(ToolErrorCode::session_closed, kMsgSessionOver);
    const bool ready = st->kind == 3 && st->fresh && !st->text.empty();
    const uint64_t now = mono_us();
    if (ready || now >= fresh_deadline) break;
    ctx.wait(std::min(kTransferPollUs, fresh_deadline - now), nullptr, 0);
  }
  if (st->kind != 3) return tool_error_result(ToolErrorCode::no_files, kMsgNoFiles);
  if (st->text.empty()) return tool_error_result(ToolErrorCode::no_files, kMsgOwnUpload);
  if (!st->fresh) return tool_error_result(ToolErrorCode::clipboard_not_fresh, kMsgNotFresh);

  const TransferRoots& roots = ctx.roots;
  auto target = files_download_target(roots.download_dir, roots.computer_name, args.to, journal_time_stamp());
  if (!target) return tool_error_result(ToolErrorCode::bad_request, target.error());
  std::error_code ec;
  fs::create_directories(*target, ec);
  if (ec) return tool_error_result(ToolErrorCode::transfer_failed, "cannot make " + target->string() + ": " + ec.message());

  AgentTransfers& table = *roots.transfers;
  const std::string id =
      table.create(ctx.session, false, st->offer, std::nullopt, TransferState::in_progress, *target, offer_items(st->text));
  auto save = ctx.host->save_files(ctx.session, st->offer, *target);
  if (!save) {
    table.set_state(id, TransferState::failed);
    files_prune_empty_dirs(*target, roots.download_dir);
    return tool_error_result(ToolErrorCode::files_disabled, kMsgNoGiveFiles);
  }
  // This call runs on a thread of its own, so recording the number (which may mark files) may block here.
  if (!table.update(id, *save)) ctx.host->cancel_save(ctx.session, *save);

  const uint64_t deadline = mono_us() + kTransferWaitUs;
  bool space_checked = false;
  std::optional<AgentTransfer> t;
  while (true) {
    const uint64_t seen = table.changes();
    t = table.get(id);
    if (!t) return tool_error_result(ToolErrorCode::transfer_failed, "lost");
    if (!space_checked && t->total != 0) {
      space_checked = true;
      const auto free = ctx.free_space ? ctx.free_space(*target) : std::nullopt;
      if (free && *free < saturating_add(t->total, kDiskReserve)) {
        ctx.host->cancel_save(ctx.session, *save);
        table.set_state(id, TransferState::cancelled);
        files_prune_empty_dirs(*target, roots.download_dir);
        return tool_error_result(ToolErrorCode::disk_full,
                                 "the files take " + std::to_string(t->total / 1048576) +
                                     " MB, which does not fit on this computer with 1 GB to spare; ask the user to "
                                     "free some space, then call again");
      }
    }
    const uint64_t now = mono_us();
    if (t->state != TransferState::in_progress || now >= deadline) break;
    ctx.wait(std::min(kTransferPollUs, deadline - now), &table, seen);
  }
  return files_download_result(roots, *t);
}

// --- the tools ---

namespace {

// Whether the agent may act on the session now: none, or the refusal.

std::string journal_result(const json::Value& result) {
  if (const json::Value* sc = result.find("structuredContent"))
    if (const json::Value* st = sc->find("state"); st && st->is_string()) return st->as_string();
  return "error";
}

}  // namespace

json::Value tool_files(AgentService& service, const std::string& tool, const json::Value& args,
                       const CallerInfo& caller, const ProgressReporter* progress) {
  std::string session_id;
  if (const json::Value* v = args.find("session"); v && v->is_string()) session_id = v->as_string();
  SessionRegistry& registry = service.registry();
  auto s = registry.caller_session(session_id, caller.name, caller.path, caller.connection, caller.one_shot);
  if (!s) return registry.session_refusal(session_id);
  if (auto refused = act_check_may_act(*s)) return tool_error_result(refused->code, refused->message);
  s->touch(mono_us());

  RunContext ctx;
  ctx.host = service.config().host.get();
  ctx.session = s->id;
  ctx.roots = service.transfer_roots(caller, s->computer_name);
  ctx.free_space = service.config().free_space;
  if (!ctx.free_space)
    ctx.free_space = [](const fs::path& p) -> std::optional<uint64_t> {
      auto f = userfiles::free_bytes(p);
      return f ? std::optional<uint64_t>(*f) : std::nullopt;
    };
  if (const Sleeper& sleep = service.config().sleep)
    ctx.wait = [sleep](uint64_t us, const AgentTransfers*, uint64_t) { sleep(us); };
  else
    ctx.wait = real_run_wait();

  // The screenshot geometry, copied once the act batch under way (if any) has ended.
  std::optional<DropGeometry> geo;
  {
    std::lock_guard act(s->act_m);
    std::optional<std::pair<uint32_t, uint32_t>> reported;
    {
      std::lock_guard info(s->info_m);
      reported = s->screen_size;
    }
    if (s->act.geometry) {
      const PictureGeometry& g = *s->act.geometry;
      geo = DropGeometry{g, reported.value_or(std::make_pair(g.frame_w, g.frame_h))};
    }
  }

  json::Value result;
  const bool upload = tool == "upload_files";
  if (!ctx.host) {
    result = tool_not_served();
  } else {
    const std::shared_ptr<AgentTransfers> table = ctx.roots.transfers;
    if (progress && *progress) {
      // A progress line every 2 s of the run for the session's newest transfer in progress.
      const uint64_t start = mono_us();
      auto next = std::make_shared<uint64_t>(start + kProgressEveryUs);
      RunWait inner = ctx.wait;
      const std::string sid = s->id;
      ctx.wait = [inner, next, table, sid, progress](uint64_t us, const AgentTransfers* t, uint64_t seen) {
        const uint64_t now = mono_us();
        inner(std::min(us, *next > now ? *next - now : 0), t, seen);
        const uint64_t after = mono_us();
        if (after < *next) return;
        while (*next <= after) *next += kProgressEveryUs;
        if (auto latest = table->latest_running(sid))
          (*progress)(latest->got, latest->total ? std::optional<uint64_t>(latest->total) : std::nullopt,
                      "transfer " + latest->id);
      };
    }
    if (upload) {
      auto parsed = upload_args_parse(args);
      result = parsed ? files_upload_run(ctx, *parsed, geo) : std::move(parsed.error());
    } else {
      auto parsed = download_args_parse(args);
      result = parsed ? files_download_run(ctx, *parsed) : std::move(parsed.error());
    }
  }
  s->touch(mono_us());
  JournalEntry entry;
  entry.t = journal_time_stamp();
  entry.client = s->agent;
  entry.computer = s->computer_name;
  entry.session = s->id;
  entry.action = tool;
  entry.args = args;
  entry.result = journal_result(result);
  service.journal().append(entry);
  return result;
}

}  // namespace quil::agent
