// The live lease keeper and its channels.
#include "quil/account/live_keeper.h"

#include <mutex>
#include <variant>

#include "quil/account/first_of.h"

namespace quil::account {

// One state for each of the three channel kinds; each kind uses its own members.
struct LiveChannelState {
  std::mutex m;
  WakeSignal wake;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool stop_sent = false;              // stop
  bool agent = false;                  // agent
  uint64_t version = 0;                // agent: grows at every change
  size_t receivers = 0;                // agent
  std::optional<LiveResult> result;    // starter
};

namespace {

// Ends once `ready` holds; registered before each look so a wake-up between look and wait is kept.
template <typename Ready>
asio::awaitable<void> wait_for(LiveChannelState& s, Ready ready) {
  for (;;) {
    WakeSignal::Ticket t = s.wake.subscribe();
    bool done = false;
    {
      std::lock_guard lk(s.m);
      done = ready();
    }
    if (done) break;
    co_await s.wake.wait(t);
  }
}

void mark(const std::shared_ptr<LiveChannelState>& s, bool LiveChannelState::*flag) {
  if (!s) return;
  {
    std::lock_guard lk(s->m);
    (*s).*flag = true;
  }
  s->wake.raise();
}

}  // namespace

// ---- stop

LiveStopSender& LiveStopSender::operator=(LiveStopSender&& o) noexcept {
  if (this != &o) {
    mark(s_, &LiveChannelState::sender_gone);
    s_ = std::move(o.s_);
  }
  return *this;
}
LiveStopSender::~LiveStopSender() { mark(s_, &LiveChannelState::sender_gone); }
void LiveStopSender::send() { mark(s_, &LiveChannelState::stop_sent); }
bool LiveStopSender::closed() const {
  std::lock_guard lk(s_->m);
  return s_->receiver_gone;
}

bool LiveStopSender::receiver_waiting() const { return s_->wake.registered() > 0; }

LiveStopReceiver& LiveStopReceiver::operator=(LiveStopReceiver&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}
bool LiveStopReceiver::ready() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->receiver_gone || s_->stop_sent || s_->sender_gone;
}
asio::awaitable<void> LiveStopReceiver::wait() {
  LiveChannelState* s = s_.get();
  co_await wait_for(*s, [s] { return s->receiver_gone || s->stop_sent || s->sender_gone; });
}
void LiveStopReceiver::close() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->m);
    s_->receiver_gone = true;
    s_->stop_sent = false;  // a value still waiting is dropped
  }
  s_->wake.raise();
}

std::pair<LiveStopSender, LiveStopReceiver> live_stop_channel() {
  auto s = std::make_shared<LiveChannelState>();
  return {LiveStopSender(s), LiveStopReceiver(s)};
}

// ---- agent

LiveAgentSender& LiveAgentSender::operator=(LiveAgentSender&& o) noexcept {
  if (this != &o) {
    mark(s_, &LiveChannelState::sender_gone);
    s_ = std::move(o.s_);
  }
  return *this;
}
LiveAgentSender::~LiveAgentSender() { mark(s_, &LiveChannelState::sender_gone); }
void LiveAgentSender::set(bool agent) {
  {
    std::lock_guard lk(s_->m);
    if (s_->agent == agent) return;
    s_->agent = agent;
    ++s_->version;
  }
  s_->wake.raise();
}
bool LiveAgentSender::closed() const {
  std::lock_guard lk(s_->m);
  return s_->receivers == 0;
}

bool LiveAgentSender::receiver_waiting() const { return s_->wake.registered() > 0; }

LiveAgentReceiver::LiveAgentReceiver(std::shared_ptr<LiveChannelState> s) : s_(std::move(s)) {
  std::lock_guard lk(s_->m);
  ++s_->receivers;
  seen_ = s_->version;
}
LiveAgentReceiver& LiveAgentReceiver::operator=(LiveAgentReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
    seen_ = o.seen_;
  }
  return *this;
}
bool LiveAgentReceiver::sender_gone() const {
  std::lock_guard lk(s_->m);
  return s_->sender_gone;
}
bool LiveAgentReceiver::changed() const {
  std::lock_guard lk(s_->m);
  return s_->version != seen_;
}
bool LiveAgentReceiver::read_and_mark_seen() {
  std::lock_guard lk(s_->m);
  seen_ = s_->version;
  return s_->agent;
}
asio::awaitable<void> LiveAgentReceiver::wait_changed() {
  LiveChannelState* s = s_.get();
  const uint64_t seen = seen_;
  co_await wait_for(*s, [s, seen] { return s->sender_gone || s->version != seen; });
}
void LiveAgentReceiver::drop() {
  if (auto s = std::exchange(s_, nullptr)) {
    std::lock_guard lk(s->m);
    --s->receivers;
  }
}

std::pair<LiveAgentSender, LiveAgentReceiver> live_agent_channel(bool agent) {
  auto s = std::make_shared<LiveChannelState>();
  s->agent = agent;
  return {LiveAgentSender(s), LiveAgentReceiver(s)};
}

// ---- starter

LiveStarterSender& LiveStarterSender::operator=(LiveStarterSender&& o) noexcept {
  if (this != &o) {
    mark(s_, &LiveChannelState::sender_gone);
    s_ = std::move(o.s_);
  }
  return *this;
}
LiveStarterSender::~LiveStarterSender() { mark(s_, &LiveChannelState::sender_gone); }
bool LiveStarterSender::send(LiveResult r) {
  {
    std::lock_guard lk(s_->m);
    if (s_->receiver_gone || s_->result) return false;
    s_->result = std::move(r);
  }
  s_->wake.raise();
  return true;
}

LiveStarterReceiver& LiveStarterReceiver::operator=(LiveStarterReceiver&& o) noexcept {
  if (this != &o) {
    mark(s_, &LiveChannelState::receiver_gone);
    s_ = std::move(o.s_);
  }
  return *this;
}
LiveStarterReceiver::~LiveStarterReceiver() { mark(s_, &LiveChannelState::receiver_gone); }
asio::awaitable<std::optional<LiveResult>> LiveStarterReceiver::receive() {
  LiveChannelState* s = s_.get();
  co_await wait_for(*s, [s] { return s->result.has_value() || s->sender_gone; });
  std::optional<LiveResult> out;
  {
    std::lock_guard lk(s->m);
    out = std::exchange(s->result, std::nullopt);
  }
  co_return out;
}

std::pair<LiveStarterSender, LiveStarterReceiver> live_starter_channel() {
  auto s = std::make_shared<LiveChannelState>();
  return {LiveStarterSender(s), LiveStarterReceiver(s)};
}

// ---- the keeper

namespace {

AccountError unauthorized() { return account_error_from_kind("unauthorized"); }

asio::awaitable<LiveResult> bounded_put(AccountClient& c, const LiveLease& lease, bool agent, uint64_t limit) {
  LiveStep step = [&c, &lease, agent] { return live_lane_put(c, lease, agent); };
  LiveResult r = co_await live_bounded_step(limit, step);
  co_return r;
}

asio::awaitable<LiveResult> bounded_delete(AccountClient& c, const LiveLease& lease, uint64_t limit) {
  LiveStep step = [&c, &lease] { return live_lane_delete(c, lease); };
  LiveResult r = co_await live_bounded_step(limit, step);
  co_return r;
}

// The final DELETE of the first phase (stop seen after the first PUT, or the starter gone).
asio::awaitable<LiveResult> take_off(AccountClient& c, const LiveLease& lease, uint64_t limit) {
  LiveResult out = tl::unexpected(unauthorized());
  if (live_lease_owner_current(c, lease)) out = co_await bounded_delete(c, lease, limit);
  co_return out;
}

}  // namespace

asio::awaitable<LiveResult> live_lease_keep(AccountClient& c, const LiveLease& lease, LiveAgentReceiver agent,
                                            LiveStopReceiver stop, std::optional<LiveStarterSender> starter,
                                            uint64_t step_limit_us, bool keep_errors, LiveLog log) {
  LiveResult out;
  bool renew = false;

  // Phase 1: the claim, raced against stop (stop wins a tie), and the first PUT when a starter waits.
  std::variant<std::monostate, LiveResult> first = co_await first_of(stop.wait(), live_lane_claim(c, lease));
  if (first.index() == 0 || stop.ready()) {
    if (starter) starter->send(tl::unexpected(account_error_from_kind("cancelled")));
    LiveStep step = [&c, &lease] { return live_lane_release_if_held(c, lease); };
    out = co_await live_bounded_step(step_limit_us, step);
  } else if (LiveResult& claimed = std::get<1>(first); !claimed) {
    if (starter) starter->send(claimed);
    out = claimed;
  } else if (!starter) {
    renew = true;  // the first PUT is the first renewal
  } else {
    LiveResult put = tl::unexpected(unauthorized());
    if (live_lease_owner_current(c, lease)) put = co_await bounded_put(c, lease, false, step_limit_us);
    if (!put) {
      starter->send(put);
      if (live_lease_owner_current(c, lease)) (void)co_await bounded_delete(c, lease, step_limit_us);
      out = put;
    } else if (stop.ready()) {
      starter->send(tl::unexpected(account_error_from_kind("cancelled")));
      out = co_await take_off(c, lease, step_limit_us);
    } else if (!starter->send({})) {
      out = co_await take_off(c, lease, step_limit_us);
    } else {
      renew = true;
    }
  }

  // Phase 2: renewals until stop, then phase 3: the final release.
  if (renew) {
    std::optional<AccountError> latest;
    bool failure_logged = false;
    bool release = false;
    for (;;) {
      const uint64_t deadline = mono_us() + kLiveRenewUs;
      (void)co_await first_of(first_of(stop.wait(), agent.wait_changed()), seam_sleep_until(deadline));
      if (stop.ready() || agent.sender_gone()) {
        release = true;
        break;
      }
      if (!live_lease_owner_current(c, lease)) {
        out = tl::unexpected(unauthorized());
        break;
      }
      const bool with_agent = agent.read_and_mark_seen();
      LiveResult r = co_await bounded_put(c, lease, with_agent, step_limit_us);
      if (r) {
        failure_logged = false;
        continue;
      }
      if (keep_errors) latest = r.error();
      if (!failure_logged) {
        failure_logged = true;
        if (log) log("live: not renewed (" + r.error().kind + ")");
      }
    }
    if (release) {
      if (!live_lease_owner_current(c, lease)) {
        out = tl::unexpected(unauthorized());
      } else {
        LiveResult gone = co_await bounded_delete(c, lease, step_limit_us);
        if (!gone) {
          if (log) log("live: not released (" + gone.error().kind + "), it goes by itself");
          out = gone;
        } else if (latest) {
          out = tl::unexpected(*latest);
        }
      }
    }
  }
  stop.close();
  agent.drop();
  co_return out;
}

}  // namespace quil::account
