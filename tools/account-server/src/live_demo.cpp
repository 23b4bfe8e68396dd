// account-live-demo: two devices of one account at the stand-in. The first views a computer of the
// address book and keeps its live lane (the keeper's first PUT, then its renewals); the second lists the
// account's live lanes and finds that computer in use, by the first device. When the first stops, the
// lane is taken off and the second's list is empty again.
#include <cstdio>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <unistd.h>

#include "quil/account/book.h"
#include "quil/account/device_identity.h"
#include "quil/account/dpop.h"
#include "quil/account/live_keeper.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/records/account/activity.h"

namespace {

using namespace quil;
using namespace quil::account;

// A device of "acct-1" signed in with tokens the stand-in minted for its proof key, named in the
// device list, holding the account's book key.
std::shared_ptr<AccountClient> device(account_server::AccountServer& s, const std::string& ca,
                                      const std::string& name, const Key32& book_key) {
  ApiSettings settings;
  settings.ca_file = ca;
  auto c = client_create(s.base_url(), std::make_unique<MemorySecretStore>(), "1.0.59", settings);
  if (!c) return nullptr;
  const std::string jkt = device_jwk_thumbprint(*(*c)->api.identity);
  const auto minted = s.mint(jkt, "acct-1");
  Tokens t;
  t.access_token = SecretBytes(minted.access_token.data(), minted.access_token.size());
  t.refresh_token = SecretBytes(minted.refresh_token.data(), minted.refresh_token.size());
  t.expires_in = 3600;
  t.me.id = "acct-1";
  if (!client_finish_pending_sign_in(**c, events_current_generation(**c), t)) return nullptr;
  s.book().set_device("acct-1", jkt, "active", std::nullopt);
  for (const auto& d : s.book().devices("acct-1"))
    if (d.jkt == jkt) s.book().describe_device("acct-1", d.id, name, "windows", std::nullopt);
  *(*c)->book_key.lock() = book_key;
  return *c;
}

// What the second device's live list shows of pc-office: `unreadable` when the list could not be read,
// `other` when it shows something else than nothing or pc-office alone in use by the laptop.
enum class Listed { unreadable, nothing, in_use, agent_at_work, other };

// The second device's view of the live list for the computers of its address book, printed.
Listed print_live(asio::io_context& io, AccountClient& c, const Key32& book_key) {
  const std::vector<std::string> computers = {"pc-office", "pc-home"};
  std::map<std::string, std::string, std::less<>> by_slot;
  for (const auto& [slot, id] : collect_string_map(computers, book_key.span())) by_slot.emplace(slot, id);
  auto marks = asio::co_spawn(io,
                              client_authorised_json(c, "GET", "/v1/address-book/live", std::nullopt,
                                                     [](std::string_view s) { return live_list_from_json(s); }),
                              asio::use_future)
                   .get();
  if (!marks) {
    std::printf("  the live list: %s\n", marks.error().kind.c_str());
    return Listed::unreadable;
  }
  const auto sessions = live_list_map_slots(marks->sessions.value_or(std::vector<Mark>{}), by_slot);
  if (sessions.empty()) std::printf("  the second device lists no computer in use\n");
  Listed listed = sessions.empty() ? Listed::nothing : Listed::other;
  for (const LiveSession& s : sessions) {
    std::printf("  the second device lists %s in use by \"%s\" since %s%s\n", s.computer_id.c_str(),
                s.device_name.c_str(), s.since.c_str(), s.agent ? " (an AI agent at work)" : "");
    if (sessions.size() == 1 && s.computer_id == "pc-office" && s.device_name == "laptop")
      listed = s.agent ? Listed::agent_at_work : Listed::in_use;
  }
  return listed;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-live-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  auto server = account_server::AccountServer::start({.ca_file = ca});
  if (!server) {
    std::printf("account server stand-in: %s\n", server.error().c_str());
    return 1;
  }
  const Key32 book_key = crypto_random_32();
  auto laptop = device(**server, ca, "laptop", book_key);
  auto tablet = device(**server, ca, "tablet", book_key);
  if (!laptop || !tablet) {
    std::printf("the two devices could not sign in\n");
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int code = 0;
  {
    auto lease = live_slot_request(*laptop, book_owner_text(*laptop), "pc-office");
    LiveLeaseGuard kept(*laptop, *lease);
    auto [stop_tx, stop_rx] = live_stop_channel();
    auto [agent_tx, agent_rx] = live_agent_channel(false);
    auto [start_tx, start_rx] = live_starter_channel();
    auto done = asio::co_spawn(io,
                               live_lease_keep(*laptop, *lease, std::move(agent_rx), std::move(stop_rx),
                                               std::move(start_tx), kLiveRequestUs, false, {}),
                               asio::use_future);
    auto first = asio::co_spawn(io, start_rx.receive(), asio::use_future).get();
    std::printf("the first device (\"laptop\") views pc-office: lane %s\n",
                first && *first ? "held" : first ? (*first).error().kind.c_str() : "not reported");
    const Listed while_viewed = print_live(io, *tablet, book_key);
    agent_tx.set(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the keeper renews at once with the agent
    std::printf("an AI agent starts working in the laptop's session\n");
    const Listed with_agent = print_live(io, *tablet, book_key);
    stop_tx.send();
    const LiveResult ended = done.get();
    std::printf("the laptop closes the view: lane %s\n", ended ? "given back" : ended.error().kind.c_str());
    const Listed after = print_live(io, *tablet, book_key);
    if (!first || !*first || !ended) code = 1;
    const bool read = while_viewed != Listed::unreadable && with_agent != Listed::unreadable && after != Listed::unreadable;
    const char* why = !read                             ? "the second device could not read the live list"
                      : while_viewed != Listed::in_use    ? "the second device did not list pc-office in use by the laptop"
                      : with_agent != Listed::agent_at_work ? "the second device did not list the AI agent at work"
                      : after != Listed::nothing          ? "the second device still lists a computer in use"
                                                          : nullptr;
    if (why) {
      std::printf("FAILED: %s\n", why);
      code = 1;
    }
  }
  work.reset();
  runner.join();
  laptop.reset();
  tablet.reset();
  server->reset();
  std::filesystem::remove_all(dir);
  return code;
}
