#pragma once
// The helper's computer in the remote-help rounds: its own Engine and views over an account client
// signed in at the account server stand-in, joining by the code the person read out.
#include <future>
#include <memory>
#include <string>

#include "client_fixture.h"
#include "connect_fixture.h"
#include "quil/account/book_calls.h"
#include "quil/account_server/server.h"
#include "quil/desktop/engine/assistance_join.h"
#include "temp_dir.h"

namespace quil_e2e {

// The helper's view opening admitted by the account server stand-in for the helper's account: its
// host ticket carries the helper's e-mail, which the receiving host's gate compares with the claim's.
class HelperAdmission final : public quil::desktop::test::StandInAccount {
public:
  std::shared_ptr<quil::account::AccountClient> client;
  asio::awaitable<tl::expected<quil::account::Ticket, std::string>> admit(
      std::string host_id, std::optional<std::array<uint8_t, 32>> dev_pk, bool agent) override {
    ++admissions;
    auto t = co_await quil::account::sessions_open(*client, std::move(host_id), dev_pk, agent);
    if (!t) co_return tl::unexpected(t.error().kind);
    co_return std::move(*t);
  }
};

// The helper's computer: its Engine and views (their picture windows go into `main_window`), over a
// signed-in account client of another account. The join runs on the runtime the helper's views live
// on: the view it opens keeps using that runtime after the join has answered.
struct HelperApp {
  // The stand-in's e-mail of the helper's account.
  static constexpr const char* kEmail = "user@example.test";

  quil::testing::TempDir dir;
  std::unique_ptr<quil::desktop::test::ViewerSide> side;
  std::shared_ptr<quil::account::AccountClient> client;
  std::shared_ptr<HelperAdmission> opening = std::make_shared<HelperAdmission>();

  HelperApp(quil::account_server::AccountServer& accounts, uint64_t main_window) {
    side = std::make_unique<quil::desktop::test::ViewerSide>(
        quil::desktop::App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}, main_window);
    auto c = quil::account::client_create(accounts.base_url(), std::make_unique<quil::account::MemorySecretStore>(),
                                          "1.0.59", quil::account::ApiSettings::from_env());
    if (!c) return;
    // The server's account ids are UUIDs, as the receiving side checks the helper's.
    const std::string id = "0d6f3c2a-5b1e-4c8d-9a7f-2e4b6c8d0a1f";
    auto t = accounts.mint(quil::account::device_jwk_thumbprint(*(*c)->api.identity), id);
    auto me = quil::account::client_finish_pending_sign_in(
        **c, quil::account::events_current_generation(**c),
        quil::account::test::tokens_for(id, t.access_token, t.refresh_token));
    if (me) client = *c;
    opening->client = client;
  }
  // The front end's command for the code the helper typed.
  std::future<tl::expected<std::string, std::string>> join(std::string code) {
    quil::desktop::JoinArgs args{"5f0c1a2e-0000-4000-8000-0000000000b1", std::move(code), std::nullopt,
                                 [](const quil::json::Value&) {}};
    return side->spawn<tl::expected<std::string, std::string>>(
        [this, args] { return engine_assistance_connect(side->engine, client, opening, args); });
  }
};

}  // namespace quil_e2e
