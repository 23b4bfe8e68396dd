#pragma once
// The live lease keeper: the task that keeps one `LiveLease` on its lane for as long as a viewer session
// lasts, and the three channels through which its starter talks to it.
//
//   auto [stop_tx, stop_rx] = live_stop_channel();
//   auto [agent_tx, agent_rx] = live_agent_channel(false);
//   auto [start_tx, start_rx] = live_starter_channel();
//   LiveLeaseGuard kept(client, lease);
//   co_spawn(ex, live_lease_keep(client, lease, std::move(agent_rx), std::move(stop_rx),
//                                std::move(start_tx), kLiveRequestUs, false, log), ...);
//   auto first = co_await start_rx.receive();          // the first PUT's outcome (or "cancelled")
//   agent_tx.set(true);                                 // an immediate renewal with "agent": true
//   stop_tx.send();                                     // the final DELETE follows
//
// The keeper claims the lane, puts the lease on the server when a starter waits for that (without one
// the first PUT is the first renewal, 10 s after the claim or at the first agent change), renews it
// every 10 s and at every agent change, and takes it off when told to stop (a stop value, or the stop
// sender or the agent sender going away). A failed renewal is logged once per run of failures
// ("live: not renewed (…)") and never ends the keeper; a sign-out ends it with "unauthorized" at the
// next renewal or at the release, sending nothing.
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "quil/account/live.h"

namespace quil::account {

struct LiveChannelState;

// ---- stop: one shot; a value or the sender going away both mean stop

class LiveStopSender {
public:
  explicit LiveStopSender(std::shared_ptr<LiveChannelState> s) : s_(std::move(s)) {}
  LiveStopSender(LiveStopSender&&) noexcept = default;
  LiveStopSender& operator=(LiveStopSender&&) noexcept;
  ~LiveStopSender();
  void send();
  // The receiving side was closed (the keeper ended).
  bool closed() const;
  // The receiver waits for stop right now (the keeper between two steps): for tests and diagnostics.
  bool receiver_waiting() const;

private:
  std::shared_ptr<LiveChannelState> s_;
};

class LiveStopReceiver {
public:
  explicit LiveStopReceiver(std::shared_ptr<LiveChannelState> s) : s_(std::move(s)) {}
  LiveStopReceiver(LiveStopReceiver&&) noexcept = default;
  LiveStopReceiver& operator=(LiveStopReceiver&&) noexcept;
  ~LiveStopReceiver() { close(); }
  // A stop value came or the sender went; never waits.
  bool ready() const;
  asio::awaitable<void> wait();
  // Drops a waiting value; the sender sees the channel closed.
  void close();

private:
  std::shared_ptr<LiveChannelState> s_;
};

std::pair<LiveStopSender, LiveStopReceiver> live_stop_channel();

// ---- agent: a watched flag

class LiveAgentSender {
public:
  explicit LiveAgentSender(std::shared_ptr<LiveChannelState> s) : s_(std::move(s)) {}
  LiveAgentSender(LiveAgentSender&&) noexcept = default;
  LiveAgentSender& operator=(LiveAgentSender&&) noexcept;
  ~LiveAgentSender();
  // A different value wakes the receiver.
  void set(bool agent);
  // Every receiver is gone.
  bool closed() const;
  // A receiver waits for a change right now (the keeper between two renewals): for tests and diagnostics.
  bool receiver_waiting() const;

private:
  std::shared_ptr<LiveChannelState> s_;
};

class LiveAgentReceiver {
public:
  explicit LiveAgentReceiver(std::shared_ptr<LiveChannelState> s);
  LiveAgentReceiver(LiveAgentReceiver&&) noexcept = default;
  LiveAgentReceiver& operator=(LiveAgentReceiver&&) noexcept;
  ~LiveAgentReceiver() { drop(); }
  bool sender_gone() const;
  // The value changed since it was last marked seen.
  bool changed() const;
  // The current value, marked seen.
  bool read_and_mark_seen();
  // Ends at a change not yet seen, or when the sender has gone.
  asio::awaitable<void> wait_changed();
  void drop();

private:
  std::shared_ptr<LiveChannelState> s_;
  uint64_t seen_ = 0;
};

std::pair<LiveAgentSender, LiveAgentReceiver> live_agent_channel(bool agent);

// ---- starter: one message, the first outcome

class LiveStarterSender {
public:
  explicit LiveStarterSender(std::shared_ptr<LiveChannelState> s) : s_(std::move(s)) {}
  LiveStarterSender(LiveStarterSender&&) noexcept = default;
  LiveStarterSender& operator=(LiveStarterSender&&) noexcept;
  ~LiveStarterSender();
  // False when the receiver has gone (the message is not delivered).
  bool send(LiveResult r);

private:
  std::shared_ptr<LiveChannelState> s_;
};

class LiveStarterReceiver {
public:
  explicit LiveStarterReceiver(std::shared_ptr<LiveChannelState> s) : s_(std::move(s)) {}
  LiveStarterReceiver(LiveStarterReceiver&&) noexcept = default;
  LiveStarterReceiver& operator=(LiveStarterReceiver&&) noexcept;
  ~LiveStarterReceiver();
  // The message, or none when the sender went without one.
  asio::awaitable<std::optional<LiveResult>> receive();

private:
  std::shared_ptr<LiveChannelState> s_;
};

std::pair<LiveStarterSender, LiveStarterReceiver> live_starter_channel();

// ---- the keeper

// Ends with success, or an error: the claim's, the first PUT's, "unauthorized" after a sign-out, the
// final DELETE's, or with `keep_errors` the latest renewal error. `step_limit_us` bounds each
// release-if-held, PUT and DELETE (every caller passes 2 s). The client and the lease outlive it; the
// caller keeps the lease's `LiveLeaseGuard` and releases it after the keeper has ended.
asio::awaitable<LiveResult> live_lease_keep(AccountClient& c, const LiveLease& lease, LiveAgentReceiver agent,
                                            LiveStopReceiver stop, std::optional<LiveStarterSender> starter,
                                            uint64_t step_limit_us, bool keep_errors, LiveLog log);

}  // namespace quil::account
