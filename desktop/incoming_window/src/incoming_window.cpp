#include "quil/desktop/incoming_window/incoming_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quil::desktop {

namespace {

constexpr std::string_view kIncoming = "incoming";
constexpr double kWidth = 468, kMinHeight = 200, kMaxHeight = 1000;

// A non-negative integer member, as publishers send them.
std::optional<uint64_t> whole(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return v->as_u64();
  if (v->is_i64() && v->as_i64() >= 0) return uint64_t(v->as_i64());
  if (v->is_f64() && v->as_f64() >= 0 && v->as_f64() < 18446744073709551616.0 && double(uint64_t(v->as_f64())) == v->as_f64())
    return uint64_t(v->as_f64());
  return std::nullopt;
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

}  // namespace

std::optional<uint64_t> incoming_revision_read(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (std::to_string(n) != text) return std::nullopt;
  return n;
}

shell::WindowSpec incoming_window_spec(const json::Value& payload, const std::string& title) {
  shell::WindowSpec w =
      private_window_spec(std::string(kIncoming), "__TERVANE_INCOMING__", payload, title, int(kWidth), 620);
  w.centred = true;
  return w;
}

IncomingWindow::IncomingWindow(PrivateWindowEnv env, std::function<std::string()> title,
                               std::function<uint64_t()> wall_ms,
                               std::function<void(std::string, std::string)> request_shown)
    : env_(std::move(env)),
      title_(std::move(title)),
      wall_ms_(std::move(wall_ms)),
      request_shown_(std::move(request_shown)) {}

void IncomingWindow::log(std::string_view text) const {
  if (env_.log) env_.log("web", text);
}

std::optional<uint64_t> IncomingWindow::next_revision_locked() {
  if (window_revision_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return ++window_revision_;
}

bool IncomingWindow::take_pending_locked(const IncomingKey& k) {
  if (!pending_ || !(*pending_ == k)) return false;
  pending_.reset();
  return true;
}

bool IncomingWindow::take_pending(const IncomingKey& k) {
  std::lock_guard l(owner_m_);
  return take_pending_locked(k);
}

bool IncomingWindow::current(const IncomingKey& k) {
  std::lock_guard l(owner_m_);
  return current_locked(k);
}

std::optional<IncomingPayload> IncomingWindow::publish(const json::Value& input) {
  const json::Value* request = member(input, "request");
  if (!request || !request->is_object()) return std::nullopt;
  const json::Value* req_v = request->find("req");
  if (!req_v || !req_v->is_string()) return std::nullopt;
  const std::string& req = req_v->as_string();

  std::optional<uint64_t> received = whole(request->find("received_at"));
  if (!received) received = whole(member(input, "received_at"));
  if (!received) received = wall_ms_ ? wall_ms_() : 0;
  std::optional<uint64_t> deadline = whole(request->find("deadline_at"));
  if (!deadline) deadline = whole(member(input, "deadline_at"));
  std::optional<uint64_t> queued = whole(member(input, "queued"));
  if (!queued) {
    if (auto size = whole(request->find("queue_size"))) queued = *size == 0 ? 0 : *size - 1;
  }

  std::unique_lock payload_lock(payload_m_);
  if (req.empty() || req.size() > 512) return std::nullopt;
  IncomingKey key;
  {
    std::unique_lock owner_lock(owner_m_);
    if (current_owner_ && current_owner_->req == req) {
      // An update of the request on screen keeps its times (and its queue count when none is given).
      received = current_owner_->received_at;
      if (current_owner_->deadline_at) deadline = current_owner_->deadline_at;
      if (!queued) queued = current_owner_->queued;
    }
    auto revision = next_revision_locked();
    if (!revision) {
      owner_lock.unlock();
      payload_lock.unlock();
      log("incoming revision exhausted");
      return std::nullopt;
    }
    key = IncomingKey{received, deadline, req, *revision, std::min<uint64_t>(queued.value_or(0), 3)};
    current_owner_ = key;
  }
  const std::string revision_text = std::to_string(key.revision);
  json::Value copy = json::Object{};
  for (std::string_view k : kIncomingRequestKeys)
    if (const json::Value* v = request->find(k)) copy.set(k, *v);
  copy.set("window_revision", revision_text);
  copy.set("received_at", key.received_at.value_or(0));
  if (key.deadline_at) copy.set("deadline_at", *key.deadline_at);
  json::Value value = json::Object{};
  value.set("request", std::move(copy));
  const json::Value* rotating = member(input, "rotating");
  value.set("rotating", rotating && rotating->is_bool() && rotating->as_bool());
  value.set("queued", key.queued);
  value.set("window_revision", revision_text);
  value.set("received_at", key.received_at.value_or(0));
  if (key.deadline_at) value.set("deadline_at", *key.deadline_at);
  payload_ = IncomingPayload{key, value};
  return IncomingPayload{std::move(key), std::move(value)};
}

void IncomingWindow::schedule_show(const json::Value& input) {
  auto published = publish(input);
  if (!published) return;
  auto sh = env_.shell.lock();
  if (!sh) {
    log("the request window could not be scheduled: the app is closing");
    return;
  }
  sh->post([this, weak = env_.shell, key = published->key, value = std::move(published->value)] {
    if (auto live = weak.lock()) open_step(*live, key, value);
  });
}

json::Value IncomingWindow::payload_from_request(json::Value record) {
  json::Value input = json::Object{};
  input.set("request", record);
  auto published = publish(input);
  if (!published) return record;
  const json::Value* request = published->value.find("request");
  return request ? *request : record;
}

void IncomingWindow::post_clear(uint64_t revision) {
  auto sh = env_.shell.lock();
  if (!sh) {
    log("the request window clear could not be scheduled: the app is closing");
    return;
  }
  sh->post([this, weak = env_.shell, revision] {
    if (auto live = weak.lock()) clear_step(*live, revision);
  });
}

void IncomingWindow::release(std::string_view req) { end_publication(req); }

void IncomingWindow::reset() { end_publication(std::nullopt); }

void IncomingWindow::end_publication(std::optional<std::string_view> req) {
  std::optional<uint64_t> revision;
  {
    std::lock_guard payload_lock(payload_m_);
    std::lock_guard owner_lock(owner_m_);
    if (req && (!current_owner_ || current_owner_->req != *req)) return;
    revision = next_revision_locked();
    if (revision) {
      current_owner_.reset();
      payload_.reset();
    }
  }
  if (!revision) return log("incoming revision exhausted");
  post_clear(*revision);
}

bool IncomingWindow::is_presented(std::string_view req, std::string_view revision) {
  const auto n = incoming_revision_read(revision);
  if (!n) return false;
  std::lock_guard payload_lock(payload_m_);
  if (!payload_ || payload_->key.req != req || payload_->key.revision != *n) return false;
  std::lock_guard owner_lock(owner_m_);
  return current_locked(payload_->key);
}

tl::expected<json::Value, std::string> IncomingWindow::ready(std::string_view window) {
  if (window != kIncoming) return tl::unexpected(std::string("not the incoming window"));
  std::lock_guard payload_lock(payload_m_);
  if (!payload_) return json::Value();
  std::lock_guard owner_lock(owner_m_);
  return current_locked(payload_->key) ? payload_->value : json::Value();
}

tl::expected<void, std::string> IncomingWindow::present(std::string_view window, std::string_view revision) {
  if (window != kIncoming) return tl::unexpected(std::string("not the incoming window"));
  const auto n = incoming_revision_read(revision);
  if (!n) return tl::unexpected(std::string("invalid incoming revision"));
  IncomingKey key;
  {
    std::lock_guard payload_lock(payload_m_);
    bool ok = payload_ && payload_->key.revision == *n;
    if (ok) {
      std::lock_guard owner_lock(owner_m_);
      ok = current_locked(payload_->key);
    }
    if (!ok) return tl::unexpected(std::string("request-gone"));
    key = payload_->key;
  }
  auto sh = env_.shell.lock();
  if (!sh) return tl::unexpected(std::string("the app is closing"));
  sh->post([this, weak = env_.shell, key, label = std::string(window)] {
    if (auto live = weak.lock()) show_step(*live, key, label);
  });
  return {};
}

tl::expected<void, std::string> IncomingWindow::resize(shell::Shell& sh, double height) {
  if (!sh.has_window(kIncoming)) return tl::unexpected(std::string("no request window"));
  const double h = std::isnan(height) ? kMinHeight : std::clamp(height, kMinHeight, kMaxHeight);
  return sh.window_set_size(kIncoming, kWidth, h);
}

void IncomingWindow::open_step(shell::Shell& sh, const IncomingKey& key, const json::Value& payload) {
  bool same_request = false;
  {
    std::lock_guard l(owner_m_);
    same_request = pending_ && pending_->req == key.req;
  }
  {
    std::lock_guard l(owner_m_);
    if (!current_locked(key) || last_handled_ == key.revision) return;
    last_handled_ = key.revision;
    pending_ = key;
  }
  if (!sh.has_window(kIncoming)) {
    auto made = sh.create_window(incoming_window_spec(payload, title_ ? title_() : std::string()));
    if (!made) {
      (void)take_pending(key);
      log("the request window did not open: " + made.error());
      return;
    }
    if (!current(key) && take_pending(key)) (void)sh.window_hide(kIncoming);
    return;
  }
  if (!current(key)) {
    if (take_pending(key)) (void)sh.window_hide(kIncoming);
    return;
  }
  if (!same_request) (void)sh.window_hide(kIncoming);
  sh.emit("incoming://data", payload, kIncoming);
  if (!current(key) && take_pending(key)) (void)sh.window_hide(kIncoming);
}

void IncomingWindow::show_step(shell::Shell& sh, const IncomingKey& key, const std::string& window) {
  {
    std::lock_guard l(owner_m_);
    if (!current_locked(key) || last_shown_ == key.revision) return;
    last_handled_ = last_shown_ = key.revision;
    pending_ = key;
  }
  auto overtaken = [&] {
    if (current(key)) return false;
    if (take_pending(key)) (void)sh.window_hide(window);
    return true;
  };
  if (overtaken()) return;
  if (auto shown = window_exclude_capture_and_show(env_, sh, window); !shown) {
    (void)overtaken();
    log("the request window did not show: " + shown.error());
    return;
  }
  if (overtaken()) return;
  (void)sh.window_focus(window);
  if (overtaken()) return;
  auto visible = sh.window_is_visible(window);
  if (!visible || !*visible) return;
  bool awaited = false;
  {
    std::lock_guard l(payload_m_);
    if (payload_ && payload_->key == key) {
      const json::Value* request = payload_->value.find("request");
      const json::Value* a = request ? request->find("awaiting_show") : nullptr;
      awaited = a && a->is_bool() && a->as_bool();
    }
  }
  if (awaited && request_shown_) request_shown_(key.req, std::to_string(key.revision));
}

void IncomingWindow::clear_step(shell::Shell& sh, uint64_t revision) {
  {
    std::lock_guard l(owner_m_);
    if (window_revision_ != revision || current_owner_ || last_handled_ == revision) return;
    last_handled_ = revision;
    pending_.reset();
  }
  if (sh.has_window(kIncoming)) (void)sh.window_hide(kIncoming);
}

void AppIncomingHooks::incoming_window_schedule_show(json::Value payload) {
  {
    std::lock_guard l(owner_m_);
    const json::Value* request = payload.is_object() ? payload.find("request") : nullptr;
    const json::Value* req = request && request->is_object() ? request->find("req") : nullptr;
    if (req && req->is_string())
      owner_ = req->as_string();
    else
      owner_.reset();
  }
  window_->schedule_show(payload);
}

void AppIncomingHooks::incoming_window_release(std::string_view req) {
  {
    std::lock_guard l(owner_m_);
    if (owner_ && *owner_ == req) owner_.reset();
  }
  // The window releases only the publication that owns it under this req.
  window_->release(req);
}

}  // namespace quil::desktop
