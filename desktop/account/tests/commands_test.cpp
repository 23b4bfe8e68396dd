// The account commands of the core, behind the account gate, against the stand-in.
#include <asio/io_context.hpp>

#include "quil/account/mfa.h"
#include "quil/desktop/account/commands.h"
#include "stand_in.h"

namespace quil::desktop {
namespace {

using account::test::run;

class Commands : public account::test::StandIn {
protected:
  std::unique_ptr<Account> account_with(std::shared_ptr<account::AccountClient> c, StorageState s) {
    KeystoreOps ops{[](std::string_view) { return tl::expected<std::optional<std::string>, std::string>(); },
                    [](std::string_view, std::string_view) { return tl::expected<void, std::string>(); },
                    [](std::string_view) { return tl::expected<void, std::string>(); }};
    return std::make_unique<Account>(s, base(), std::nullopt, std::move(c), AccountSettings{ops, settings()});
  }
  EventStreamSeams quiet_seams(std::shared_ptr<account::AccountClient> c) {
    return events_default_seams([c] { return c; }, [](std::string_view, const json::Value&) {});
  }
};

TEST_F(Commands, RefusedGateSendsNothing) {
  auto a = account_with(nullptr, StorageState::awaiting);
  auto r = run(mfa_totp_disable(*a, "pw", "123456", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kAwaitingSignIn);
  asio::io_context io;
  auto w = account_book_watch(*a, "owner", io.get_executor(), quiet_seams(nullptr));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kAwaitingSignIn);
  EXPECT_EQ(server_->count(std::string(account::kTotpDisableStartPath)), 0u);
}

TEST_F(Commands, SwitchOffAnswersInTheFrontEndForm) {
  auto client = signed_in();
  auto a = account_with(client, StorageState::ready);
  // "acct-1" has no password: the exchange cannot complete, and the server refuses the finish.
  auto r = run(mfa_totp_disable(*a, "pw", "123456", false));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_text(*r), R"({"error":"invalid-credentials","ok":false})");
}

TEST_F(Commands, WatchStartsOneStreamPerSession) {
  auto client = signed_in();
  auto a = account_with(client, StorageState::ready);
  asio::io_context io;
  const std::string owner = account::book_owner_text(*client);
  EXPECT_EQ(json::to_text(account_book_watch(*a, owner, io.get_executor(), quiet_seams(client)).value()),
            R"({"ok":true})");
  EXPECT_EQ(client->event_stream.copy(), account::events_current_generation(*client));
  // Already running for this session: the same answer, no second task.
  EXPECT_EQ(json::to_text(account_book_watch(*a, owner, io.get_executor(), quiet_seams(client)).value()),
            R"({"ok":true})");
  EXPECT_EQ(json::to_text(account_book_watch(*a, "someone-else", io.get_executor(), quiet_seams(client)).value()),
            R"({"error":"unauthorized","ok":false})");
  // The one task: it opens the stream, and ends when the session does.
  std::thread t([&io] { io.run(); });
  ASSERT_TRUE(server_->events().wait_opened(1, std::chrono::seconds(10)));
  ASSERT_TRUE(account::client_sign_out_local(*client));
  server_->events().end_all();
  t.join();
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 1u);
  EXPECT_FALSE(client->event_stream.copy());
}

}  // namespace
}  // namespace quil::desktop
