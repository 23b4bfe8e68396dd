#include "quil/account_server/demo.h"

#include <unistd.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil/account/api.h"
#include "quil/account/dpop.h"
#include "quil/account_server/server.h"
#include "quil/records/account/tokens.h"

namespace quil::account_server {

namespace {

struct Outcome {
  bool me_ok = false;
  std::string me_text;
  int replay_status = 0;
};

asio::awaitable<void> steps(const account::AccountApi& api, std::string base, std::string token, Outcome* out) {
  auto me = co_await account::api_get_json(api, "GET", "/v1/me", std::nullopt, token,
                                           [](std::string_view s) { return account::me_from_json(s); });
  out->me_ok = me.has_value();
  out->me_text = me ? me->email : me.error().kind;
  // One proof, sent twice: the second is a replay.
  const std::string url = base + "/v1/me";
  const std::string proof = account::device_dpop_proof(*api.identity, "GET", url, token);
  for (int i = 0; i < 2; ++i) {
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"DPoP", proof}, {"Authorization", "DPoP " + token}};
    auto r = co_await api.requests.send(std::move(req));
    out->replay_status = r ? r->status() : -1;
  }
}

}  // namespace

bool account_demo(std::FILE* out) {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-account-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  auto server = AccountServer::start({.ca_file = ca});
  if (!server) {
    std::fprintf(out, "account server stand-in: %s\n", server.error().c_str());
    return false;
  }
  std::fprintf(out, "account server stand-in at %s (test CA %s)\n", (*server)->base_url().c_str(), ca.c_str());
  auto identity = std::make_shared<account::DeviceIdentity>(account::device_new_identity());
  const std::string token = (*server)->mint(account::device_jwk_thumbprint(*identity)).access_token;
  auto api = account::api_http_client((*server)->base_url(), identity, "1.0.59", {.ca_file = ca});
  if (!api) {
    std::fprintf(out, "%s\n", api.error().c_str());
    return false;
  }
  Outcome o;
  {
    asio::io_context io;
    asio::co_spawn(io, steps(*api, (*server)->base_url(), token, &o), asio::detached);
    io.run();
  }
  std::fprintf(out, "GET /v1/me with token and proof: %s (%s)\n", o.me_ok ? "accepted" : "refused", o.me_text.c_str());
  std::fprintf(out, "the same proof again: HTTP %d, %s (reason: %s)\n", o.replay_status,
               o.replay_status == 401 ? "refused" : "NOT refused", (*server)->last_refusal().c_str());
  api = tl::unexpected(std::string());
  server->reset();
  std::filesystem::remove_all(dir);
  return o.me_ok && o.replay_status == 401;
}

}  // namespace quil::account_server
