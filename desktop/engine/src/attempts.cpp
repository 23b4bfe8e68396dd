#include "quil/desktop/engine/attempts.h"

#include "quil/base/clock.h"

namespace quil::desktop {

void WakeUp::notify_all() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard l(m_);
    ++serial_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w();
}

bool attempt_id_valid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

void attempt_registry_scan(std::map<std::string, AttemptPtr, std::less<>>& map, uint64_t now_us) {
  for (auto it = map.begin(); it != map.end();) {
    bool forget = false;
    {
      std::lock_guard l(it->second->lock);
      const ConnectAttempt& a = *it->second;
      forget = !a.bound && !a.view_id && a.finished_at && now_us >= *a.finished_at &&
               now_us - *a.finished_at >= kAttemptForgetUs;
    }
    it = forget ? map.erase(it) : std::next(it);
  }
}

tl::expected<AttemptPtr, std::string> attempt_registry_enter(AttemptRegistry& r, std::string_view id, bool cancel) {
  if (!attempt_id_valid(id)) return tl::unexpected(std::string("assistance-attempt-invalid"));
  AttemptPtr found;
  {
    std::lock_guard l(r.lock);
    attempt_registry_scan(r.map, mono_us());
    if (auto it = r.map.find(id); it != r.map.end()) {
      if (!cancel) return tl::unexpected(std::string("assistance-attempt-reused"));
      found = it->second;
    } else {
      if (r.map.size() >= kAttemptCapacity) return tl::unexpected(std::string("assistance-attempt-capacity"));
      auto a = std::make_shared<ConnectAttempt>();
      if (cancel) {
        a->cancelled = a->cancel_asked = a->finished = true;
        a->finished_at = mono_us();
      }
      r.map.emplace(std::string(id), a);
      return a;
    }
  }
  {
    std::lock_guard l(found->lock);
    found->cancelled = found->cancel_asked = true;
  }
  found->wake.notify_all();
  return found;
}

void attempt_finish(ConnectAttempt& a) {
  {
    std::lock_guard l(a.lock);
    a.finished = true;
    a.finished_at = mono_us();
  }
  a.wake.notify_all();
}

tl::expected<void, std::string> attempt_bind_view(ConnectAttempt& a, std::string_view view_id) {
  std::lock_guard l(a.lock);
  if (a.cancelled || a.finished || a.bound) return tl::unexpected(std::string("assistance-cancelled"));
  a.bound = true;
  a.view_id = std::string(view_id);
  return {};
}

namespace {
// Cancelled, or the command ended without a view: no account step may run for it any more.
bool attempt_refuses(const ConnectAttempt& a) { return a.cancelled || (a.finished && !a.view_id); }
}  // namespace

tl::expected<bool, std::string> attempt_guard_register_view(ConnectAttempt& a, const AttemptStep& check,
                                                            std::string_view view_id) {
  std::lock_guard l(a.lock);
  if (attempt_refuses(a)) return tl::unexpected(std::string("assistance-cancelled"));
  auto r = check();
  if (r && *r) a.view_id = std::string(view_id);
  return r;
}

tl::expected<bool, std::string> attempt_guard_native_proof(ConnectAttempt& a, const AttemptStep& proof) {
  std::lock_guard l(a.lock);
  if (attempt_refuses(a)) return tl::unexpected(std::string("assistance-cancelled"));
  return proof();
}

void attempt_end_unbound(ConnectAttempt& a) {
  {
    std::lock_guard l(a.lock);
    a.view_id.reset();
    a.bound = false;
    a.cancelled = true;
    a.finished_at = mono_us();
  }
  a.wake.notify_all();
}

std::optional<std::string> attempt_view_id(ConnectAttempt& a) {
  std::lock_guard l(a.lock);
  return a.view_id;
}

bool attempt_cancelled(ConnectAttempt& a) {
  std::lock_guard l(a.lock);
  return a.cancelled;
}

bool attempt_cancel_asked(ConnectAttempt& a) {
  std::lock_guard l(a.lock);
  return a.cancel_asked;
}

asio::awaitable<void> attempt_wait_cancelled(AttemptPtr a) {
  for (;;) {
    const uint64_t armed = a->wake.arm();
    if (attempt_cancelled(*a)) co_return;
    co_await a->wake.wait(armed);
  }
}

asio::awaitable<void> attempt_wait_settled(AttemptPtr a) {
  for (;;) {
    const uint64_t armed = a->wake.arm();
    {
      std::lock_guard l(a->lock);
      if (!a->bound) co_return;
    }
    co_await a->wake.wait(armed);
  }
}

}  // namespace quil::desktop
