// Release notes, the service status and the status gate.
#include "quil/desktop/status/status.h"

#include <cstdlib>

#include "quil/desktop/account/account.h"

namespace quil::desktop {

tl::expected<http::HttpClient, std::string> StatusClient::get(const std::optional<std::string>& ca_file) {
  std::lock_guard lk(m_);
  if (client_) return *client_;
  http::ClientSettings s;
  s.total_timeout = std::chrono::seconds(10);
  s.ca_file = ca_file;
  s.max_body = size_t{4} << 20;
  auto c = http::HttpClient::create(std::move(s));
  if (!c) return tl::unexpected(c.error());
  client_ = *c;
  return *c;
}

StatusEnv status_env_default(std::string version) {
  StatusEnv e;
  e.api_base = config_api_base_url();
  e.version = std::move(version);
  if (const char* ca = std::getenv("QUIL_ACCOUNT_CA_FILE"); ca && *ca) e.ca_file = ca;
  return e;
}

bool status_config(const StatusEnv& env) { return env.api_base.has_value(); }

std::string release_notes_language(std::string_view lang) {
  return lang == "en" || lang == "zh" ? std::string(lang) : std::string("ru");
}

namespace {

// GET through the shared client; `none_on_404`: a 404 answers null without reading the body.
asio::awaitable<tl::expected<json::Value, std::string>> get_json(StatusClient& c, const StatusEnv& env,
                                                                 std::string url, bool none_on_404) {
  using Out = tl::expected<json::Value, std::string>;
  auto client = c.get(env.ca_file);
  if (!client) co_return Out(tl::unexpect, std::string(kStatusNetwork));
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return Out(tl::unexpect, std::string(kStatusNetwork));
  if (none_on_404 && reply->status() == 404) co_return Out(json::Value());
  if (reply->status() < 200 || reply->status() > 299) co_return Out(tl::unexpect, std::string(kStatusNetwork));
  auto body = co_await reply->read_all();
  if (!body) co_return Out(tl::unexpect, std::string(kStatusNetwork));
  auto doc = json::parse(*body);
  if (!doc) co_return Out(tl::unexpect, std::string(kStatusNetwork));
  co_return Out(std::move(*doc));
}

}  // namespace

asio::awaitable<tl::expected<json::Value, std::string>> release_notes(StatusClient& c, const StatusEnv& env,
                                                                      std::string lang) {
  if (!env.api_base) co_return tl::unexpected(std::string(kNotConfigured));
  co_return co_await get_json(
      c, env, *env.api_base + "/v1/app/notes/" + env.version + "?lang=" + release_notes_language(lang), true);
}

asio::awaitable<tl::expected<json::Value, std::string>> service_status(StatusClient& c, const StatusEnv& env) {
  if (!env.api_base) co_return tl::unexpected(std::string(kNotConfigured));
  co_return co_await get_json(c, env, *env.api_base + "/v1/status", false);
}

}  // namespace quil::desktop
