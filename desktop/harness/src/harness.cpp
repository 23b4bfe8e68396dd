#include "quil/desktop/harness/harness.h"

#include <cstdio>

namespace quil::desktop {
namespace {

std::string req_of(const json::Value& request) {
  const json::Value* r = request.find("req");
  return r && r->is_string() ? r->as_string() : std::string();
}

}  // namespace

std::string HarnessLine::line() const {
  if (kind == "event") return "event " + event + " " + text;
  return text.empty() ? kind : kind + " " + text;
}

void HarnessShell::add(HarnessLine l) {
  if (print_.load()) std::printf("%s\n", l.line().c_str()), std::fflush(stdout);
  std::lock_guard lock(m_);
  lines_.push_back(std::move(l));
  cv_.notify_all();
}

void HarnessShell::emit(std::string_view name, std::string_view text) {
  HarnessLine l{"event", std::string(name), std::string(text), json::Value()};
  if (auto v = json::parse(text)) l.json = std::move(*v);
  add(std::move(l));
}

void HarnessShell::incoming_window_schedule_show(json::Value payload) {
  std::string text;
  {
    std::lock_guard lock(m_);
    const json::Value* request = payload.find("request");
    payload_ = request ? *request : json::Value();
    ++revision_;
    text = req_of(payload_ ? *payload_ : json::Value()) + " " + std::to_string(revision_);
  }
  add({"window opened", "", std::move(text), std::move(payload)});
}

void HarnessShell::incoming_window_release(std::string_view req) {
  {
    std::lock_guard lock(m_);
    if (payload_ && req_of(*payload_) == req) payload_.reset();
  }
  add({"window released", "", std::string(req), json::Value()});
}

void HarnessShell::incoming_window_reset() {
  {
    std::lock_guard lock(m_);
    payload_.reset();
    ++revision_;
  }
  add({"window reset", "", "", json::Value()});
}

bool HarnessShell::incoming_is_presented(std::string_view req, std::string_view revision) {
  std::lock_guard lock(m_);
  return payload_ && req_of(*payload_) == req && std::to_string(revision_) == revision;
}

std::optional<json::Value> HarnessShell::incoming_payload_from_request(const json::Value& request) {
  std::lock_guard lock(m_);
  ++revision_;
  json::Value out = request;
  out.set("window_revision", std::to_string(revision_));
  payload_ = request;
  return out;
}

void HarnessShell::play_chime() { add({"chime", "", "", json::Value()}); }

bool HarnessShell::signed_in_as(std::string_view account_id) {
  std::lock_guard lock(m_);
  return signed_in_.load() && !account_.empty() && account_ == account_id;
}

std::string HarnessShell::app_id() {
  std::lock_guard lock(m_);
  return app_id_;
}

std::optional<SecretBytes> HarnessShell::read_secret(std::string_view name) {
  std::lock_guard lock(m_);
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

tl::expected<void, std::string> HarnessShell::put_secret(std::string_view name, const SecretBytes& value) {
  std::lock_guard lock(m_);
  secrets_.insert_or_assign(std::string(name), value);
  return {};
}

tl::expected<void, std::string> HarnessShell::remove_secret(std::string_view name) {
  std::lock_guard lock(m_);
  if (auto it = secrets_.find(name); it != secrets_.end()) secrets_.erase(it);
  return {};
}

void HarnessShell::fetch_ticket_keys(HostState& host) {
  // No account service here: nothing to fetch.
  host.ticket_fetch_running.store(false);
}

void HarnessShell::report_abuse(std::vector<uint8_t> host_ticket, std::optional<std::string> claimed,
                                std::function<void(tl::expected<void, std::string>)> done) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(m_);
    error = complaint_error_;
  }
  add({"complaint", "", claimed.value_or("") + " " + std::to_string(host_ticket.size()), json::Value()});
  if (error)
    done(tl::unexpected(*error));
  else
    done({});
}

std::vector<HarnessLine> HarnessShell::lines() {
  std::lock_guard lock(m_);
  return lines_;
}

size_t HarnessShell::size() {
  std::lock_guard lock(m_);
  return lines_.size();
}

std::optional<HarnessLine> HarnessShell::wait_for(const std::function<bool(const HarnessLine&)>& want, size_t from,
                                                  std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  std::optional<HarnessLine> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (want(lines_[i])) {
        found = lines_[i];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::pair<json::Value, uint64_t>> HarnessShell::window() {
  std::lock_guard lock(m_);
  if (!payload_) return std::nullopt;
  return std::make_pair(*payload_, revision_);
}

std::optional<SecretBytes> HarnessShell::peek_secret(std::string_view name) { return read_secret(name); }

App harness_app(const std::filesystem::path& root, std::shared_ptr<HarnessShell> shell, std::string version) {
  App app{root / "data", root / "logs", std::move(version), shell};
  app.incoming = shell;
  app.services = shell;
  return app;
}

}  // namespace quil::desktop
