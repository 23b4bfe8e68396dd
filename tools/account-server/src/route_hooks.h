#pragma once
// What the server core hands to the route files of its desks: the proof and token check, token
// minting, its clock, its address and the wrapper of loopback-only controls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "quil/account_server/server.h"
#include "quil/base/json.h"

namespace quil::account_server {

// A refusal as the account API writes it: a Problem body with `type`.
void problem(httplib::Response& res, int status, std::string_view type);

struct RouteHooks {
  using ControlHandler = std::function<void(const httplib::Request&, const json::Value&, httplib::Response&)>;

  httplib::Server& svr;
  // The proof (and with `need_token`, the bound access token); the key's thumbprint, or none after
  // the refusal was written.
  std::function<std::optional<std::string>(const httplib::Request&, httplib::Response&, bool need_token)> authorise;
  std::function<MintedTokens(const std::string& jkt)> mint;
  std::function<int64_t()> now_s;
  std::function<int64_t()> access_life_s;
  std::function<std::string()> base;  // known once the server listens
  // A handler answered only to loopback peers, given the request body parsed ("bad-request" otherwise).
  std::function<httplib::Server::Handler(ControlHandler)> control;
};

}  // namespace quil::account_server
