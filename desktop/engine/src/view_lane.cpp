#include "quil/desktop/engine/view_lane.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "quil/account/live_keeper.h"

namespace quil::desktop {
namespace {

using account::LiveResult;

// Keeps the lease until the stop signal or the agent flag's sender goes, then publishes how the
// release went. The lease guard lets go of the lane only after the keeper has ended.
asio::awaitable<void> view_lane_task(std::shared_ptr<account::AccountClient> client, account::LiveLease lease,
                                     account::LiveAgentReceiver agent, account::LiveStopReceiver stop,
                                     account::LiveStarterSender starter, std::shared_ptr<LiveAttempt> live,
                                     account::LiveLog log) {
  LiveResult kept;
  {
    account::LiveLeaseGuard guard(*client, lease);
    // Named before the wait: g++ 12 destroys the temporaries of a co_await expression twice.
    auto keeping = account::live_lease_keep(*client, lease, std::move(agent), std::move(stop), std::move(starter),
                                            account::kLiveRequestUs, false, log);
    kept = co_await std::move(keeping);
  }
  if (kept) {
    live->publish(LiveAttempt::Release::released);
    co_return;
  }
  if (log) log("live: lease release was not proved (" + kept.error().kind + ")");
  live->publish(LiveAttempt::Release::released_error, kept.error().kind);
}

}  // namespace

asio::awaitable<tl::expected<std::optional<ViewLane>, std::string>> view_lane_open(
    std::shared_ptr<account::AccountClient> client, std::string owner_text, std::string computer,
    std::shared_ptr<LiveAttempt> live, account::LiveLog log) {
  using Opened = tl::expected<std::optional<ViewLane>, std::string>;
  auto lease = account::live_slot_request(*client, owner_text, computer);
  if (!lease) co_return Opened(tl::unexpect, lease.error().kind);
  auto [stop_tx, stop_rx] = account::live_stop_channel();
  auto [agent_tx, agent_rx] = account::live_agent_channel(false);
  auto [start_tx, start_rx] = account::live_starter_channel();
  {
    std::lock_guard l(live->lock);
    live->lane_task = true;
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 view_lane_task(std::move(client), std::move(*lease), std::move(agent_rx), std::move(stop_rx),
                                std::move(start_tx), std::move(live), log),
                 asio::detached);
  std::optional<LiveResult> first = co_await start_rx.receive();
  if (!first) co_return Opened(tl::unexpect, "live-lease-unavailable");
  if (!*first) {
    // Leaving here drops the stop sender: a task still running gives the lane back.
    const account::AccountError& err = first->error();
    if (err.kind == "busy") co_return Opened(tl::unexpect, "busy:" + err.device.value_or(""));
    if (err.kind == "live-lease-busy" || err.kind == "live-lease-uncertain") co_return Opened(tl::unexpect, err.kind);
    if (log) log("live: not marked (" + err.kind + "), it goes by itself");
    co_return Opened(std::nullopt);
  }
  auto stop = std::make_shared<account::LiveStopSender>(std::move(stop_tx));
  auto agent = std::make_shared<account::LiveAgentSender>(std::move(agent_tx));
  ViewLane lane;
  lane.release = [stop] { stop->send(); };
  lane.agent = [agent](bool on) { agent->set(on); };
  co_return Opened(std::move(lane));
}

}  // namespace quil::desktop
