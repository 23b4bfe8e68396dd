#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "quil/agent/act.h"
#include "quil/agent/engine.h"
#include "quil/agent/files.h"
#include "quil/agent/helpers.h"
#include "quil/agent/paths.h"
#include "quil/agent/result.h"
#include "quil/agent/server.h"
#include "quil/base/atomic_file.h"
#include "quil/base/clock.h"

namespace quil::agent {

namespace fs = std::filesystem;

PolicyLoad policy_load(const fs::path& agent_dir) {
  PolicyLoad out;
  auto bytes = read_file((agent_dir / "policy.json").string());
  if (!bytes) {
    if (bytes.error().code != ENOENT) out.damage = bytes.error().message;
    return out;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto p = account::agent_policy_from_json(text);
  if (p)
    out.policy = std::move(*p);
  else
    out.damage = p.error().message();
  return out;
}

// What open_session is handed: built once, it lives as long as the service.
struct AgentService::OpenWiring {
  OpenContext ctx;
};

AgentService::AgentService(ServiceConfig config)
    : config_(std::move(config)), journal_(config_.log_dir / "agents.log") {
  auto loaded = policy_load(config_.agent_dir);
  policy_ = std::move(loaded.policy);
  if (loaded.damage) {
    policy_damage_ = loaded.damage;
    log("mcp: policy.json is damaged, agents start with the default policy: " + *loaded.damage);
  }
  journal_.prune_old(wall_us());

  transfers_ = std::make_shared<AgentTransfers>();
  SessionHooks hooks;
  hooks.has_running_transfer = [t = transfers_](const std::string& session) { return t->running(session); };
  hooks.cancel_transfers = [t = transfers_, host = config_.host](const std::string& session) {
    if (host) t->cancel_session(session, *host);
  };
  registry_ = std::make_shared<SessionRegistry>(config_.host, config_.ui, std::move(hooks), config_.timings);
  view_events_ = std::make_shared<ViewEventQueue>();
  ViewReplies replies;
  replies.log = config_.log;
  replies.transfer = [t = transfers_](const std::string& session, json::Value report) { t->event(session, report); };
  auto worker = view_worker_start(view_events_, registry_, std::move(replies));
  if (worker)
    view_worker_ = std::move(*worker);
  else
    log("mcp: " + worker.error());

  open_ = std::make_unique<OpenWiring>();
  OpenContext& ctx = open_->ctx;
  ctx.registry = registry_.get();
  ctx.views = config_.host.get();
  ctx.events = config_.ui.get();
  ctx.catalog = [this] { return wait_catalog(kCatalogWaitUs); };
  ctx.allowed = [this] { return policy().allowed; };
  ctx.open_request = [this](uint64_t request, const std::string& computer_id, const std::string& agent) {
    if (config_.ui) config_.ui->open_request(request, computer_id, agent);
  };
  ctx.sleep = config_.sleep ? config_.sleep
                            : Sleeper([](uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); });
}

AgentService::~AgentService() {
  view_events_->close();
  if (!view_worker_.joinable()) return;
  // The worker holds the registry only while it applies an event, so the last owner may be that
  // thread itself; it then ends on its own once the queue is closed.
  if (view_worker_.get_id() == std::this_thread::get_id())
    view_worker_.detach();
  else
    view_worker_.join();
}

void AgentService::view_event(std::string session, std::string word, std::string text) {
  mcp_queue_view_event(*view_events_, *registry_, std::move(session), std::move(word), std::move(text));
}

void AgentService::open_result(uint64_t request, OpenResult result) { registry_->open_result(request, std::move(result)); }

void mcp_log(const std::function<void(const std::string&)>& sink, const std::string& line) {
  if (sink)
    sink(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

void AgentService::log(const std::string& line) const { mcp_log(config_.log, line); }

void AgentService::notify_status() {
  if (config_.ui) config_.ui->status_changed();
}

Policy AgentService::policy() const {
  std::lock_guard lock(policy_m_);
  return policy_;
}

void AgentService::save_policy() {
  {
    std::lock_guard lock(policy_m_);
    std::error_code ec;
    const fs::path file = policy_path();
    if (!make_dirs(config_.agent_dir.string(), 0700)) goto notify;
    // A damaged file holds the user's decisions in some form: keep it beside the new one.
    if (policy_damage_) {
      fs::path aside = file;
      aside += ".damaged";
      fs::rename(file, aside, ec);
      if (!ec) log("mcp: the damaged policy.json was kept as " + aside.string());
      policy_damage_.reset();
    }
    [[maybe_unused]] auto written = write_file_atomic(file.string(), account::agent_policy_to_json(policy_), 0600);
  }
notify:
  notify_status();
}

fs::path AgentService::effective_download_dir(const Policy& p) const {
  return files_download_dir(config_.home, p.download_dir ? std::optional<fs::path>(*p.download_dir) : std::nullopt);
}

json::Value AgentService::status_of(const Policy& p) const {
  json::Value v = json::Object{};
  v.set("enabled", json::Value(p.enabled));
  json::Value clients = json::Array{};
  for (const auto& c : p.clients) {
    json::Value o = json::Object{};
    o.set("name", json::Value(c.name));
    o.set("path", json::Value(c.path));
    o.set("at", json::Value(c.at));
    clients.push(std::move(o));
  }
  v.set("clients", std::move(clients));
  json::Value allowed = json::Array{};
  for (const auto& a : p.allowed) allowed.push(json::Value(a));
  v.set("allowed", std::move(allowed));
  json::Value roots = json::Array{};
  for (const auto& r : p.upload_roots) roots.push(json::Value(r));
  v.set("upload_roots", std::move(roots));
  v.set("download_dir", json::Value(effective_download_dir(p).string()));
  v.set("full_log", json::Value(p.full_log));
  v.set("supported", json::Value(true));
  return v;
}

json::Value AgentService::status_json() const { return status_of(policy()); }

json::Value AgentService::change_policy(const std::function<void(Policy&)>& change) {
  {
    std::lock_guard lock(policy_m_);
    change(policy_);
  }
  save_policy();
  return status_json();
}

json::Value AgentService::set_access(const std::string& computer, bool on) {
  return change_policy([&](Policy& p) {
    std::erase(p.allowed, computer);
    if (on) p.allowed.push_back(computer);
  });
}

json::Value AgentService::set_enabled(bool on) {
  {
    std::lock_guard lock(policy_m_);
    policy_.enabled = on;
  }
  // Switching off ends every agent session before the policy is saved (the policy lock is not held:
  // ending a session takes its hold lock and the sessions lock).
  if (!on) registry_->end_all(std::string(kEndAgentsOff));
  save_policy();
  return status_json();
}

json::Value AgentService::set_folders(std::vector<std::string> upload_roots, std::optional<std::string> download_dir) {
  return change_policy([&](Policy& p) {
    p.upload_roots = std::move(upload_roots);
    p.download_dir = std::move(download_dir);
  });
}

json::Value AgentService::set_full_log(bool on) {
  return change_policy([&](Policy& p) { p.full_log = on; });
}

json::Value AgentService::revoke_client(const std::string& name, const std::string& path) {
  return change_policy([&](Policy& p) {
    std::erase_if(p.clients, [&](const ClientRecord& c) { return c.name == name && c.path == path; });
  });
}

TransferRoots AgentService::transfer_roots(const CallerInfo& caller, const std::string& computer_name) const {
  const Policy p = policy();
  TransferRoots roots;
  const fs::path& home = config_.home;
  std::optional<fs::path> project;
  if (caller.cwd) project = fs::path(*caller.cwd);
  for (const auto& r : files_caller_roots(home, project)) roots.upload_roots.push_back(r.string());
  roots.upload_roots.insert(roots.upload_roots.end(), p.upload_roots.begin(), p.upload_roots.end());
  roots.home = home;
  roots.download_dir = effective_download_dir(p);
  roots.computer_name = computer_name;
  roots.transfers = transfers_;
  return roots;
}

json::Value AgentService::files_tool(const std::string& tool, const json::Value& args, const CallerInfo& caller,
                                     const ProgressReporter* progress) {
  if (!config_.host) return tool_not_served();
  return tool_files(*this, tool, args, caller, progress);
}

template <class Pred>
bool AgentService::wait_on_clock(std::unique_lock<std::mutex>& lock, uint64_t deadline_us, Pred done) {
  // Real waits are short slices so that a test clock moved by a test is seen within one slice.
  auto& cv = lock.mutex() == &catalog_m_ ? catalog_cv_ : approvals_cv_;
  while (!done()) {
    const uint64_t now = mono_us();
    if (now >= deadline_us) return false;
    const uint64_t slice_us = std::min<uint64_t>(deadline_us - now, 50'000);
    cv.wait_for(lock, std::chrono::microseconds(slice_us));
  }
  return true;
}

void AgentService::set_catalog(std::vector<CatalogEntry> computers) {
  {
    std::lock_guard lock(catalog_m_);
    catalog_ = std::move(computers);
  }
  catalog_cv_.notify_all();
}

std::optional<std::vector<CatalogEntry>> AgentService::wait_catalog(uint64_t wait_us) {
  std::unique_lock lock(catalog_m_);
  ++catalog_waiters_;
  const bool got = wait_on_clock(lock, mono_us() + wait_us, [&] { return catalog_.has_value(); });
  --catalog_waiters_;
  if (!got) return std::nullopt;
  return catalog_;
}

size_t AgentService::catalog_waiters() const {
  std::lock_guard lock(catalog_m_);
  return catalog_waiters_;
}

bool AgentService::approved(const CallerInfo& caller) const {
  {
    std::lock_guard lock(policy_m_);
    for (const auto& c : policy_.clients)
      if (c.name == caller.name && c.path == caller.path) return true;
  }
  std::lock_guard lock(approvals_m_);
  return once_.contains({caller.name, caller.connection, caller.path});
}

std::optional<Answer> AgentService::ask_approval(const CallerInfo& caller) {
  std::string id;
  // 25 s from the moment of the request, however long the front end takes to show it.
  const uint64_t deadline = mono_us() + kApprovalWaitUs;
  // The reply channel: the answer lands here even after the entry left the pending map.
  auto reply = std::make_shared<std::optional<Answer>>();
  {
    std::lock_guard lock(approvals_m_);
    // One counter numbers approvals and open requests alike.
    id = "a" + std::to_string(registry_->next_request());
    pending_[id] = Pending{caller.name, caller.path, caller.connection, reply};
  }
  if (config_.ui) config_.ui->approve_request(id, caller.name, caller.version, caller.path);
  std::unique_lock lock(approvals_m_);
  wait_on_clock(lock, deadline, [&] { return reply->has_value(); });
  // An unanswered request stays pending: the user's answer still counts for the next call.
  return *reply;
}

bool AgentService::answer_approval(const std::string& id, Answer answer) {
  Pending p;
  {
    // Taken out at once: a second answer to the same request finds nothing and changes nothing.
    std::lock_guard lock(approvals_m_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    p = std::move(it->second);
    pending_.erase(it);
    if (answer == Answer::once) once_.insert({p.name, p.connection, p.path});
  }
  if (answer == Answer::always) {
    {
      std::lock_guard lock(policy_m_);
      const bool known = std::any_of(policy_.clients.begin(), policy_.clients.end(), [&](const ClientRecord& c) {
        return c.name == p.name && c.path == p.path;
      });
      if (!known) policy_.clients.push_back(ClientRecord{p.name, p.path, journal_time_stamp()});
    }
    save_policy();
  }
  {
    // The answer goes to the waiting call, if it still waits.
    std::lock_guard lock(approvals_m_);
    if (p.reply) *p.reply = answer;
  }
  approvals_cv_.notify_all();
  return true;
}

std::vector<std::string> AgentService::pending_approvals() const {
  std::lock_guard lock(approvals_m_);
  std::vector<std::string> ids;
  for (const auto& [id, p] : pending_) ids.push_back(id);
  return ids;
}

void AgentService::connection_present(uint64_t id) { registry_->connection_started(id); }

void AgentService::connection_departed(uint64_t id) { registry_->client_seen(id); }

std::optional<uint64_t> AgentService::departure(uint64_t id) const { return registry_->lost_at(id); }

void AgentService::sweep() { registry_->sweep(); }

json::Value AgentService::open_session(const json::Value& args, const CallerInfo& caller, const CancelFlag& cancel,
                                       const ProgressReporter* progress) {
  if (!config_.host) return tool_not_served();
  return open_session_entry(open_->ctx)(args, caller, cancel, progress);
}

json::Value AgentService::close_session(const json::Value& args, const CallerInfo& caller) {
  auto parsed = session_arg_parse(args);
  if (!parsed) return std::move(parsed.error());
  auto s = registry_->caller_session(parsed->session, caller.name, caller.path, caller.connection, caller.one_shot);
  if (!s) return registry_->session_refusal(parsed->session);
  registry_->note_end(s->id, std::string(kEndClosedByAgent));
  registry_->finish(*s, true, "released");
  const bool closed = s->opened_by_agent;
  json::Value structured = json::Object{};
  structured.set("closed", json::Value(closed));
  return tool_call_result(json::Array{tool_text_content(closed ? "Closed." : "Released: the user's tab stays.")},
                          std::move(structured), false);
}

// --- the dispatcher ---

namespace {

constexpr std::string_view kMsgDisabled =
    "AI agents are turned off in Quilmar; ask the user to turn them on: Settings → AI agents («Настройки → ИИ-агенты»)";
constexpr std::string_view kMsgDenied = "the user did not allow this client in Quilmar";
constexpr std::string_view kMsgNoAnswer =
    "the user has not answered in Quilmar yet; ask them to allow this client there, then call again";
constexpr std::string_view kMsgSignedOut =
    "Quilmar has no list of the user's computers yet (signed out, or the app is still starting); ask the user to "
    "open Quilmar and sign in";
constexpr std::string_view kMsgNoComputers =
    "No computers yet: the user has to turn on AI access for a computer in Quilmar, in the computer's menu (its «…» "
    "button, «Доступ для ИИ») or in Settings → AI agents («Настройки → ИИ-агенты»).";

json::Value list_computers(AgentService& service, const CallerInfo& caller) {
  auto catalog = service.wait_catalog(kCatalogWaitUs);
  if (!catalog) return tool_error_result(ToolErrorCode::signed_out, kMsgSignedOut);
  const Policy p = service.policy();
  // The caller's sessions by computer (the first in id order when there are several on one).
  CallerSessions mine;
  for (const auto& s : service.registry().all())
    if (s->owner_name == caller.name && s->owner_path == caller.path) mine.emplace(s->computer_id, s->id);
  std::vector<CatalogEntry> shown;
  for (const auto& c : *catalog)
    if (std::find(p.allowed.begin(), p.allowed.end(), c.id) != p.allowed.end()) shown.push_back(c);
  json::Value computers = json::Array{};
  for (auto& row : list_computers_rows(shown, mine)) computers.push(std::move(row));
  std::string text;
  for (const auto& line : list_computers_lines(shown, mine)) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (text.empty()) text = kMsgNoComputers;
  json::Value structured = json::Object{};
  structured.set("computers", std::move(computers));
  return tool_call_result(json::Array{tool_text_content(std::move(text))}, std::move(structured), false);
}

}  // namespace

json::Value tool_not_served() { return tool_error_result(ToolErrorCode::disabled, kNotSupported); }

json::Value tools_dispatch(AgentService& service, const CallerInfo& caller, const std::string& tool,
                           const json::Value& args, const CancelFlag& cancel, const ProgressReporter* progress) {
  if (!service.policy().enabled) return tool_error_result(ToolErrorCode::disabled, kMsgDisabled);
  if (!service.approved(caller)) {
    auto answer = service.ask_approval(caller);
    if (!answer) return tool_error_result(ToolErrorCode::not_approved, kMsgNoAnswer);
    if (*answer == Answer::deny) return tool_error_result(ToolErrorCode::not_approved, kMsgDenied);
  }
  const ToolEntries& tools = service.config().tools;
  const ToolEntry* entry = nullptr;
  if (tool == "list_computers") return list_computers(service, caller);
  if (tool == "open_session" && !tools.open_session) return service.open_session(args, caller, cancel, progress);
  if (tool == "close_session" && !tools.close_session) return service.close_session(args, caller);
  if (tool == "act" && !tools.act) return act_tool(service, args, caller, cancel);
  if ((tool == "upload_files" && !tools.upload_files) || (tool == "download_files" && !tools.download_files))
    return service.files_tool(tool, args, caller, progress);
  if (tool == "open_session") entry = &tools.open_session;
  else if (tool == "act") entry = &tools.act;
  else if (tool == "upload_files") entry = &tools.upload_files;
  else if (tool == "download_files") entry = &tools.download_files;
  else if (tool == "close_session") entry = &tools.close_session;
  else return tool_error_result(ToolErrorCode::bad_request, "no tool " + json::echo_cut(tool));
  if (!*entry) return tool_not_served();
  return (*entry)(args, caller, cancel, progress);
}

}  // namespace quil::agent
