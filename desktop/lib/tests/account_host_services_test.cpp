// Host mode's account side against the account server stand-in, signed in with a private keyring:
// the ticket keys it lists, a complaint it takes, and what a signed-out app gets.
#include <future>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "account_bodies.h"
#include "client_fixture.h"
#include "engine_commands.h"
#include "engine_fixture.h"
#include "eventually.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account/secret_store.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/rendezvous/udp_server.h"
#include "private_keyring.h"
#include "quil/account/book_calls.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/account_server/server.h"
#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "stand_in_sign_in.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

namespace as = quil::account_server;

class AccountHostServices : public quil::test::Keyring {};

// The account server stand-in, named to the account code through the environment.
auto stand_in_at(const std::filesystem::path& dir) {
  auto server = as::AccountServer::start({.ca_file = dir / "ca.pem"});
  if (server) {
    ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
    ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);
  }
  return server;
}

TEST_F(AccountHostServices, TicketKeysAndComplaintsGoToTheAccountService) {
  quil::testing::TempDir dir;
  auto server = stand_in_at(dir.path);
  ASSERT_TRUE(server) << server.error();
  asio::thread_pool runtime(2);

  auto fetch = [](HostServices& s) {
    std::promise<tl::expected<std::vector<host::TicketKey>, std::string>> got;
    s.fetch_network_keys([&](tl::expected<std::vector<host::TicketKey>, std::string> k) { got.set_value(std::move(k)); });
    return got.get_future().get();
  };
  auto complain = [](HostServices& s, std::vector<uint8_t> ticket, std::optional<std::string> claimed) {
    std::promise<tl::expected<void, std::string>> got;
    s.report_abuse(std::move(ticket), std::move(claimed),
                   [&](tl::expected<void, std::string> r) { got.set_value(std::move(r)); });
    return got.get_future().get();
  };

  // Not signed in: nothing is asked.
  auto signed_out = account_setup();
  auto none = account_host_services(*signed_out, runtime.get_executor());
  EXPECT_EQ(fetch(*none).error(), "signed_out");
  EXPECT_EQ(complain(*none, {1, 2, 3}, std::nullopt).error(), "signed_out");
  EXPECT_EQ((*server)->book().last_body("/v1/abuse"), "");

  auto account = account_setup();
  ASSERT_EQ(test::sign_in_at_stand_in(*account, dir.path / "cache", "host@example.test", "correct horse battery"), "");
  auto services = account_host_services(*account, runtime.get_executor());
  auto keys = fetch(*services);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(hex_encode(keys->front().first), (*server)->assistance().key_id());
  EXPECT_EQ(keys->front().second, (*server)->assistance().public_key());
  // A ticket the account service issues for this host and a viewer key verifies against the keys the
  // host fetched: its key is listed under the id its public key gives.
  host::Key32 viewer{};
  viewer.fill(0x5a);
  auto admitted = account::test::run(account::sessions_open(*account->client(), "123456789", viewer, false));
  ASSERT_TRUE(admitted && admitted->host_ticket);
  const uint64_t now = wall_us() / 1'000'000;
  auto verified = host::ticket_verify_host(*admitted->host_ticket, *keys, 123456789, viewer, now);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->name, "host@example.test");  // the signed-in account's e-mail
  // Without that key the ticket's key is unknown, not merely invalid: the host would fetch again.
  const std::vector<host::TicketKey> assistance_only{keys->front()};
  EXPECT_EQ(host::ticket_verify_host(*admitted->host_ticket, assistance_only, 123456789, viewer, now).error(),
            host::TicketRefusal::unknown_key);

  ASSERT_TRUE(complain(*services, {1, 2, 3}, std::string("bank")));
  EXPECT_EQ((*server)->book().last_body("/v1/abuse"), R"({"host_ticket":")" + base64_encode(std::string("\1\2\3")) +
                                                          R"(","claimed":"bank"})");
  runtime.join();
  ::unsetenv("TERVANE_API_URL");
  ::unsetenv("QUIL_ACCOUNT_CA_FILE");
}

// The in-process host's key refresh: a remote-help host asks with the temporary identity it serves,
// so a signed-out person's help still gets the keys; keys that come after the host stopped are not
// kept and announce nothing; a signed-out person's own host has nobody to ask with.
TEST_F(AccountHostServices, KeyRefreshAsksWithTheHelpIdentityAndKeepsNothingForAStoppedHost) {
  quil::testing::TempDir dir;
  auto server = stand_in_at(dir.path);
  ASSERT_TRUE(server) << server.error();
  asio::thread_pool runtime(2);
  // A store of its own, empty: signed out whatever the other tests left in the keyring.
  account::MemorySecretStore store;
  KeystoreOps keystore{[&store](std::string_view e) { return store.read(e); },
                       [&store](std::string_view e, std::string_view v) { return store.write(e, v); },
                       [&store](std::string_view e) { return store.remove_checked(e); }};
  auto signed_out = account_setup({.keystore = keystore});
  auto services = account_host_services(*signed_out, runtime.get_executor());
  ASSERT_FALSE(services->signed_in());

  std::array<uint8_t, 32> nonce{}, host_key{};
  nonce.fill(2);
  host_key.fill(3);
  auto identity = account::assistance_receiver_proof((*server)->base_url(), "1.0.59", nonce, host_key, "desk-7", "windows");
  ASSERT_TRUE(identity) << identity.error().kind;
  auto help = std::make_shared<AssistanceRecord>(std::string(64, 'a'),
                                                 std::make_shared<account::ReceiverAssistance>(std::move(*identity)),
                                                 host_key, AssistanceCreated{"a1", "012345678", 4'000'000'000},
                                                 std::filesystem::path(), std::vector<host::TicketKey>{});
  struct Case {
    const char* what;
    bool remote_help;
    bool stopped;  // before the keys come
    size_t kept;
  };
  for (const Case c : {Case{"remote help", true, false, 2}, Case{"remote help stopped meanwhile", true, true, 0},
                       Case{"own host, signed out", false, false, 0}}) {
    SCOPED_TRACE(c.what);
    test::EngineFixture f;
    HostState& h = host_state_make(f.app, *native_data_dir(f.app, "host"), c.remote_help ? help : nullptr);
    if (c.stopped) incoming_clear_queue(h);
    h.ticket_fetch_running.store(true);
    services->fetch_ticket_keys(h);
    ASSERT_TRUE(quil::testing::eventually([&] { return !h.ticket_fetch_running.load(); }));
    EXPECT_EQ(host_with_main(h, [](MainState& m) { return m.ticket_keys.size(); }), c.kept);
    std::lock_guard l(f.recorder->m);
    for (const auto& [name, json] : f.recorder->events) EXPECT_NE(name, "engine-host") << json;
  }
  runtime.join();
  ::unsetenv("TERVANE_API_URL");
  ::unsetenv("QUIL_ACCOUNT_CA_FILE");
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

// The live-session and presence commands as the front end calls them, through the dispatcher, on an
// address book set up against the stand-in; the presence question goes to a rendezvous stand-in on
// loopback. Both bodies once freed a temporary of their co_await twice on the first call.
TEST_F(AccountHostServices, LiveSessionsAndPresenceAnswerThroughTheDispatcher) {
  quil::testing::TempDir dir;
  auto server = as::AccountServer::start({.ca_file = dir.path / "ca.pem"});
  ASSERT_TRUE(server) << server.error();
  auto rv = rendezvous::UdpServer::start(net::Addr::v4(127, 0, 0, 1, 0), rendezvous::ServerConfig{});
  ASSERT_TRUE(rv) << rv.error();
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string((*rv)->address().port)).c_str(), 1);
  auto account = account_setup();
  ASSERT_EQ(test::sign_in_at_stand_in(*account, dir.path / "cache", "live@example.test", "correct horse battery"), "");
  using quil::account::test::run;
  auto opened = run(book_open(*account));
  ASSERT_TRUE(opened && opened->find("owner"));
  ASSERT_TRUE(run(book_setup(*account, opened->find("owner")->as_string())));

  asio::thread_pool runtime(2);
  Dispatcher d(runtime.get_executor());
  auto stop = book_sync_commands_register(d, *account, {runtime.get_executor(), runtime.get_executor(), nullptr});
  auto call = [&](std::string name, std::string args) {
    std::promise<CommandResult> got;
    d.invoke(Invocation{std::move(name), *json::parse(args), "main"}, Responder([&](CommandResult r) { got.set_value(std::move(r)); }));
    auto r = got.get_future().get();
    return r ? json::to_text(*r) : "rejected: " + json::to_text(r.error());
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("live_list", R"({"computers":["c1","c2"]})"), R"({"ok":true,"sessions":[]})");
    EXPECT_EQ(call("presence_query", R"({"computers":[{"id":"c1","address":"111 222 333"},{"id":"c2","key":null}]})"),
              R"({"items":[{"id":"c1","online":false,"rtt_ms":null}],"ok":true})");
  }
  stop();
  runtime.join();
  for (const char* var : {"TERVANE_API_URL", "QUIL_ACCOUNT_CA_FILE", "TERVANE_RV"}) ::unsetenv(var);
}

}  // namespace
}  // namespace quil::desktop
