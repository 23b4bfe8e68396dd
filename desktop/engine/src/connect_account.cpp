#include "quil/desktop/engine/connect_account.h"

#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/client.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/view_lane.h"

namespace quil::desktop {
namespace {

class SignedInConnect final : public ConnectAccount {
public:
  explicit SignedInConnect(Account& a) : account_(a) {}

  tl::expected<void, std::string> signed_in() override {
    client_ = account_ready_client(account_);
    if (!client_) return tl::unexpected(std::string("signed_out"));
    owner_text_ = account::book_owner_text(*client_);
    auto who = account::client_signed_in_account_3(*client_);
    if (!who) return tl::unexpected(who.error().kind);
    who_ = *who;
    return {};
  }

  asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string host_id,
                                                                    std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                    bool agent) override {
    if (!client_) co_return tl::unexpected(std::string("signed_out"));
    auto t = co_await account::sessions_open(*client_, std::move(host_id), dev_pk, agent);
    if (!t) co_return tl::unexpected(t.error().kind);
    co_return std::move(*t);
  }

  tl::expected<bool, std::string> register_view(const AttemptStep& step) override {
    if (!client_ || !who_) return tl::unexpected(std::string("unauthorized"));
    auto r = account::book_session_register_view(*client_, *who_, step);
    if (!r) return tl::unexpected(r.error().kind);
    return *r;
  }

  asio::awaitable<tl::expected<void, std::string>> report(std::string session_id,
                                                          account::SessionReport body) override {
    std::shared_ptr<account::AccountClient> client = account_ready_client(account_);
    if (!client) co_return tl::unexpected(std::string(kReportSignedOut));
    auto sent = co_await account::sessions_report(*client, std::move(session_id), std::move(body));
    if (!sent) co_return tl::unexpected(sent.error().kind);
    co_return tl::expected<void, std::string>{};
  }

  asio::awaitable<tl::expected<std::optional<ViewLane>, std::string>> live_lane(
      std::string computer, std::shared_ptr<LiveAttempt> live) override {
    if (!client_) co_return tl::unexpected(std::string("signed_out"));
    account::LiveLog log = [](std::string_view line) { native_log_line("app", line); };
    auto opening = view_lane_open(client_, owner_text_, std::move(computer), std::move(live), std::move(log));
    co_return co_await std::move(opening);
  }

private:
  Account& account_;
  std::string owner_text_;
  std::shared_ptr<account::AccountClient> client_;
  std::optional<account::SignedInAccount> who_;
};

}  // namespace

std::shared_ptr<ConnectAccount> account_connect_context(Account& account) {
  return std::make_shared<SignedInConnect>(account);
}

}  // namespace quil::desktop
