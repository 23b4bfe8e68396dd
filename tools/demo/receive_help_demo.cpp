// The receiving side of remote help, hosted in this process: the account server stand-in (HTTPS with
// a test CA) and a rendezvous server on loopback, a start that prints the help code and the status
// the front end reads, then the end and the status after it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/desktop/engine/assistance.h"
#include "rendezvous_program.h"
#include "temp_dir.h"

using namespace quil::desktop;

namespace {

struct NoWindows final : AssistanceWindows {
  bool window_visible(std::string_view) override { return false; }
  std::optional<uint64_t> window_handle(std::string_view) override { return std::nullopt; }
  void session_pill_hide(std::string_view) override {}
  void main_window_hide() override {}
};

std::string brief(const quil::json::Value& status) {
  std::string out = "state " + status.find("state")->as_string();
  if (const quil::json::Value* code = status.find("code"); code && code->is_string())
    out += ", code " + code->as_string();
  if (const quil::json::Value* host = status.find("host"); host && host->is_object())
    out += ", host " + host->find("address_mode")->as_string() + (host->find("allow_agents")->as_bool() ? "" : ", no agents");
  return out;
}

}  // namespace

int main() {
  quil_e2e::RendezvousProgram rv;
  if (rv.port() == 0) return std::puts("the rendezvous program did not start"), 1;
  quil::testing::TempDir dir;
  auto accounts = quil::account_server::AccountServer::start({.ca_file = dir.path / "ca.pem"});
  if (!accounts) return std::printf("the account server stand-in did not start: %s\n", accounts.error().c_str()), 1;
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
  ::setenv("TERVANE_API_URL", (*accounts)->base_url().c_str(), 1);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);

  Engine engine(App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr});
  KeystoreOps quiet{[](std::string_view) { return tl::expected<std::optional<std::string>, std::string>(); },
                    [](std::string_view, std::string_view) { return tl::expected<void, std::string>(); },
                    [](std::string_view) { return tl::expected<void, std::string>(); }};
  Account account(StorageState::awaiting, (*accounts)->base_url(), std::nullopt, nullptr,
                  AccountSettings{quiet, quil::account::ApiSettings::from_env()});
  auto app = std::make_shared<AssistanceApp>(
      AssistanceApp{engine, account, assistance_server_real(), std::make_shared<NoWindows>(), nullptr});

  auto started = assistance_start_local(app);
  if (!started) return std::printf("the start failed: %s\n", started.error().c_str()), 1;
  std::printf("remote help started: %s\n", brief(*started).c_str());
  const quil::json::Value status = assistance_status_snapshot(*app);
  std::printf("status: %s\n", quil::json::compact_text(status).c_str());
  // A status without a "state" text reads as none.
  auto state_of = [](const quil::json::Value& v) {
    const quil::json::Value* state = v.find("state");
    return state && state->is_string() ? state->as_string() : std::string();
  };
  const quil::json::Value* code = status.find("code");
  if (state_of(status) != "inviting" || !code || !code->is_string() || code->as_string().size() != 9)
    return std::puts("the status does not show an invitation with a nine-digit code"), 1;
  auto ended = assistance_end(app, "main");
  if (!ended) return std::printf("the end failed: %s\n", ended.error().c_str()), 1;
  const quil::json::Value after = assistance_status_snapshot(*app);
  std::printf("after the end: %s\n", brief(after).c_str());
  if (state_of(after) != "ended") return std::puts("the help did not end"), 1;
  return 0;
}
