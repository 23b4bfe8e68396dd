#pragma once
// Public information that needs no account: whether an account server is configured, the release
// notes of the running version, the account service's status and the download links. The two that
// ask the server share one plain HTTP client (no credentials, no identification), made on first use.
//
//   auto notes = co_await release_notes(status, "en");   // the server's JSON, null on 404, or "network"
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/platform/http.h"

namespace quil::desktop {

inline constexpr std::string_view kStatusNetwork = "network";

struct StatusEnv {
  std::optional<std::string> api_base;  // trailing "/" removed; none: the account service is off
  std::string version;                  // the running version
  std::optional<std::string> ca_file;   // tests: the stand-in's CA
};

// `status_http_client`: made once, by whichever call comes first, then shared.
class StatusClient {
public:
  tl::expected<http::HttpClient, std::string> get(const std::optional<std::string>& ca_file);

private:
  std::mutex m_;
  std::optional<http::HttpClient> client_;
};

// The program's environment: the configured address, QUIL_ACCOUNT_CA_FILE.
StatusEnv status_env_default(std::string version);

bool status_config(const StatusEnv& env);
// "en" and "zh" as they stand; anything else "ru".
std::string release_notes_language(std::string_view lang);
asio::awaitable<tl::expected<json::Value, std::string>> release_notes(StatusClient& c, const StatusEnv& env,
                                                                      std::string lang);
asio::awaitable<tl::expected<json::Value, std::string>> service_status(StatusClient& c, const StatusEnv& env);

}  // namespace quil::desktop
