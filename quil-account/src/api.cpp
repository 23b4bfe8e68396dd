#include "quil/account/api.h"

#include <cstdlib>

#include "quil/account/dpop.h"
#include "quil/records/account/problem.h"

namespace quil::account {

ApiSettings ApiSettings::from_env() {
  ApiSettings s;
  if (const char* ca = std::getenv("QUIL_ACCOUNT_CA_FILE"); ca && *ca) s.ca_file = ca;
  return s;
}

std::string api_user_agent(std::string_view version) {
  return "Quilmar/" + std::string(version) + " (windows; x86_64)";
}

tl::expected<AccountApi, std::string> api_http_client(std::string_view base,
                                                      std::shared_ptr<const DeviceIdentity> identity,
                                                      std::string_view version, ApiSettings settings) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string ua = api_user_agent(version);
  http::ClientSettings rq{.user_agent = ua,
                          .total_timeout = settings.request_timeout,
                          .keepalive_idle = settings.request_keepalive_idle,
                          .max_body = settings.max_body,
                          .ca_file = settings.ca_file};
  http::ClientSettings st{.user_agent = ua,
                          .connect_timeout = settings.stream_connect_timeout,
                          .head_timeout = settings.stream_open_timeout,
                          .keepalive_idle = settings.stream_keepalive_idle,
                          .max_body = settings.max_body,
                          .ca_file = settings.ca_file};
  auto requests = http::HttpClient::create(std::move(rq));
  if (!requests) return tl::unexpected(requests.error());
  auto streams = http::HttpClient::create(std::move(st));
  if (!streams) return tl::unexpected(streams.error());
  return AccountApi{std::string(base), std::move(ua), std::move(*requests), std::move(*streams),
                    std::move(identity)};
}

std::string api_path_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

AccountError account_error_network() { return account_error_from_kind("network"); }
AccountError account_error_damaged() { return account_error_from_kind("damaged"); }
AccountError account_error_native_proof() { return account_error_from_kind("native-proof"); }

json::Value account_error_to_json(const AccountError& e) {
  json::Value v;
  v.set("ok", false);
  v.set("error", e.kind);
  if (e.retry_after) v.set("retryAfterS", *e.retry_after);
  if (e.current_version) v.set("version", *e.current_version);
  if (e.device) v.set("device", *e.device);
  return v;
}

asio::awaitable<AccountError> account_error_from_response(http::HttpReply reply) {
  const int status = reply.status();
  // One co_return, plain statements: g++ 12 mishandles coroutine locals around early co_returns.
  AccountError out = account_error_network();
  if (status < 500 || status > 599) {  // a server failure's body is not read
    auto body = co_await reply.read_all();
    tl::expected<Problem, json::Error> p = tl::unexpected(json::Error{});
    if (body) {
      p = problem_deserialize(std::string_view(*body));
      secure_zero(body->data(), body->size());
    }
    if (p) out = AccountError{std::move(p->type), p->retry_after, p->current_version, std::move(p->device)};
    else if (status == 404) out = account_error_from_kind("unsupported");
  }
  co_return out;
}

namespace {

asio::awaitable<Reply> send_on(const AccountApi& api, const http::HttpClient& client, http::Request req,
                               std::optional<std::string> access_token) {
  // One URL text serves both the request and the proof.
  req.headers.insert(req.headers.begin(),
                     {"DPoP", device_dpop_proof(*api.identity, req.method, req.url,
                                                access_token ? std::optional<std::string_view>(*access_token)
                                                             : std::nullopt)});
  if (access_token) {
    std::string authorization;
    authorization.reserve(5 + access_token->size());  // one buffer, wiped by the HTTP client once sent
    authorization.append("DPoP ").append(*access_token);
    req.headers.insert(req.headers.begin() + 1, {"Authorization", std::move(authorization)});
    secure_zero(access_token->data(), access_token->size());
  }
  auto reply = co_await client.send(std::move(req));
  // One co_return after the awaits, and awaited values in named locals: g++ 12 mishandles locals of
  // coroutines that leave through several co_returns or await inside larger expressions.
  Reply out = tl::unexpected(account_error_network());
  if (reply && reply->status() >= 200 && reply->status() <= 299) {
    out = std::move(*reply);
  } else if (reply) {
    AccountError e = co_await account_error_from_response(std::move(*reply));
    out = tl::unexpected(std::move(e));
  }
  co_return out;
}

}  // namespace

asio::awaitable<Reply> api_send(const AccountApi& api, std::string method, std::string path,
                                std::optional<std::string> body, std::optional<std::string> access_token) {
  http::Request req{.method = std::move(method), .url = api.base + path, .headers = {}, .body = std::move(body)};
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  Reply r = co_await send_on(api, api.requests, std::move(req), std::move(access_token));
  co_return r;
}

asio::awaitable<tl::expected<void, AccountError>> api_send_expect_empty(const AccountApi& api, std::string method,
                                                                        std::string path,
                                                                        std::optional<std::string> body,
                                                                        std::optional<std::string> access_token) {
  auto reply = co_await api_send(api, std::move(method), std::move(path), std::move(body), std::move(access_token));
  tl::expected<void, AccountError> out;  // a success reply is dropped unread
  if (!reply) out = tl::unexpected(std::move(reply.error()));
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> api_post_empty(const AccountApi& api, std::string path,
                                                                 std::string body) {
  return api_send_expect_empty(api, "POST", std::move(path), std::move(body), std::nullopt);
}

asio::awaitable<Reply> api_stream_request(const AccountApi& api, std::string path, std::string access_token) {
  http::Request req{.method = "GET", .url = api.base + path, .headers = {{"Accept", "text/event-stream"}}, .body = {}};
  Reply r = co_await send_on(api, api.streams, std::move(req), std::move(access_token));
  co_return r;
}

}  // namespace quil::account
