#pragma once
// The account library's connection to the account server: `AccountApi` (base address, identification
// text, two HTTPS clients, the device identity) and the sending operations every account request uses.
//
// Every request carries a "DPoP" proof signed with the device key; with an access token also
// "Authorization: DPoP <token>". Every failure becomes one `AccountError` by one rule:
//   no reply (transport, TLS, time limit, a refused header) -> "network"
//   2xx -> success;  5xx -> "network" (body unread)
//   other -> the Problem body's error, else "unsupported" for 404 and "network" for the rest.
// Nothing here retries, refreshes tokens or takes a lock; the `AccountApi` is read-only once made.
//
//   auto api = api_http_client(base, identity, "1.0.59", ApiSettings::from_env()).value();
//   auto me = co_await api_get_json(api, "GET", "/v1/me", std::nullopt, token, me_from_json);
//
// Values put into a path go through `api_path_value`, so an id cannot add a path step or a query.
//
// Tokens and bodies are handed down by move and wiped where they end: the access token once its header
// is made, the request in the HTTP client, a reply body once its record is read (the records' readers
// keep secrets in wiping buffers), so no copy is left in memory given back to the heap.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/device_identity.h"
#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/platform/http.h"

namespace quil::account {

// The settings of the two clients. Defaults are the product's; tests shorten the limits.
struct ApiSettings {
  std::chrono::milliseconds request_timeout{20'000};      // whole request, ordinary requests
  std::chrono::milliseconds stream_connect_timeout{10'000};
  // The event stream's opening, until its reply's head is in: the ordinary requests' limit. The body
  // then runs as long as it lasts (its reader keeps its own deadline per piece).
  std::chrono::milliseconds stream_open_timeout{20'000};
  std::chrono::seconds request_keepalive_idle{15};
  std::chrono::seconds stream_keepalive_idle{30};
  size_t max_body = size_t{32} << 20;
  std::optional<std::string> ca_file;                      // replaces the system's trust store

  // The defaults, with QUIL_ACCOUNT_CA_FILE (when set and not empty) as `ca_file`.
  static ApiSettings from_env();
};

struct AccountApi {
  std::string base;        // without trailing "/"
  std::string user_agent;
  http::HttpClient requests;
  http::HttpClient streams;
  std::shared_ptr<const DeviceIdentity> identity;
};

// "Quilmar/<version> (windows; x86_64)": the words are those of the build the server knows.
std::string api_user_agent(std::string_view version);
// Fails only when the HTTP client's TLS set-up fails ("an HTTP client: ...").
tl::expected<AccountApi, std::string> api_http_client(std::string_view base,
                                                      std::shared_ptr<const DeviceIdentity> identity,
                                                      std::string_view version, ApiSettings settings = {});

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (ids and hex come out unchanged).
std::string api_path_value(std::string_view value);

// ---- errors
AccountError account_error_network();
AccountError account_error_damaged();
AccountError account_error_native_proof();
// The front-end form: {"ok":false,"error":kind[,"retryAfterS"][,"version"][,"device"]}.
json::Value account_error_to_json(const AccountError& e);
// For a reply whose status lies outside 200-299.
asio::awaitable<AccountError> account_error_from_response(http::HttpReply reply);
inline asio::awaitable<AccountError> account_error_from_response_2(http::HttpReply r) { return account_error_from_response(std::move(r)); }
inline asio::awaitable<AccountError> account_error_from_response_3(http::HttpReply r) { return account_error_from_response(std::move(r)); }
inline asio::awaitable<AccountError> account_error_from_response_4(http::HttpReply r) { return account_error_from_response(std::move(r)); }

// ---- sending
using Reply = tl::expected<http::HttpReply, AccountError>;
// `body` is compact JSON text already written by its record's writer.
asio::awaitable<Reply> api_send(const AccountApi& api, std::string method, std::string path,
                                std::optional<std::string> body, std::optional<std::string> access_token);
asio::awaitable<tl::expected<void, AccountError>> api_send_expect_empty(const AccountApi& api, std::string method,
                                                                        std::string path,
                                                                        std::optional<std::string> body,
                                                                        std::optional<std::string> access_token);
asio::awaitable<Reply> api_stream_request(const AccountApi& api, std::string path, std::string access_token);

// The whole body of a 2xx reply, decoded by `read` (one of the records' readers); "network" otherwise.
template <typename Read>
auto api_get_json(const AccountApi& api, std::string method, std::string path, std::optional<std::string> body,
                  std::optional<std::string> access_token, Read read)
    -> asio::awaitable<tl::expected<typename decltype(read(std::string_view()))::value_type, AccountError>> {
  using R = typename decltype(read(std::string_view()))::value_type;
  auto reply = co_await api_send(api, std::move(method), std::move(path), std::move(body), std::move(access_token));
  // One co_return at the end (g++ 12 can destroy locals twice on an early co_return after an await).
  tl::expected<R, AccountError> out = tl::unexpected(account_error_network());
  if (!reply) {
    out = tl::unexpected(std::move(reply.error()));
  } else {
    auto bytes = co_await reply->read_all();
    if (bytes) {
      auto rec = read(std::string_view(*bytes));
      if (rec) out = std::move(*rec);
      secure_zero(bytes->data(), bytes->size());  // a token set, among others
    }
  }
  co_return out;
}

// Requests made before or without a session: POST, never an access token.
template <typename Read>
auto api_post_json(const AccountApi& api, std::string path, std::string body, Read read) {
  return api_get_json(api, "POST", std::move(path), std::move(body), std::nullopt, read);
}
asio::awaitable<tl::expected<void, AccountError>> api_post_empty(const AccountApi& api, std::string path,
                                                                 std::string body);

// The names the system's callers use; each is exactly the operation it wraps.
inline asio::awaitable<Reply> api_send_2(const AccountApi& a, std::string m, std::string p,
                                         std::optional<std::string> b, std::optional<std::string> t) {
  return api_send(a, std::move(m), std::move(p), std::move(b), std::move(t));
}
inline asio::awaitable<Reply> api_send_3(const AccountApi& a, std::string m, std::string p,
                                         std::optional<std::string> b, std::optional<std::string> t) {
  return api_send(a, std::move(m), std::move(p), std::move(b), std::move(t));
}
inline asio::awaitable<Reply> api_send_json_object(const AccountApi& a, std::string m, std::string p,
                                                   const json::Value& body, std::optional<std::string> t) {
  return api_send(a, std::move(m), std::move(p), json::to_text(body), std::move(t));
}
inline asio::awaitable<Reply> api_send_json_object_2(const AccountApi& a, std::string m, std::string p,
                                                     const json::Value& body, std::optional<std::string> t) {
  return api_send(a, std::move(m), std::move(p), json::to_text(body), std::move(t));
}
inline asio::awaitable<tl::expected<void, AccountError>> api_send_expect_empty_2(
    const AccountApi& a, std::string m, std::string p, std::optional<std::string> b, std::optional<std::string> t) {
  return api_send_expect_empty(a, std::move(m), std::move(p), std::move(b), std::move(t));
}
// Bodies written by their records' writers, passed as their JSON text.
inline asio::awaitable<Reply> api_send_signup_body(const AccountApi& a, std::string p, std::string body) {
  return api_send(a, "POST", std::move(p), std::move(body), std::nullopt);
}
inline asio::awaitable<tl::expected<void, AccountError>> api_send_registration_body(const AccountApi& a,
                                                                                    std::string p,
                                                                                    std::string body) {
  return api_post_empty(a, std::move(p), std::move(body));
}
inline asio::awaitable<tl::expected<void, AccountError>> api_send_key_body(const AccountApi& a, std::string m,
                                                                           std::string p, std::string body,
                                                                           std::string token) {
  return api_send_expect_empty(a, std::move(m), std::move(p), std::move(body), std::move(token));
}
inline asio::awaitable<tl::expected<void, AccountError>> api_send_live_body(const AccountApi& a, std::string p,
                                                                            std::string body, std::string token) {
  return api_send_expect_empty(a, "PUT", std::move(p), std::move(body), std::move(token));
}
inline asio::awaitable<tl::expected<void, AccountError>> api_send_live_session_body(const AccountApi& a,
                                                                                    std::string p,
                                                                                    std::string body,
                                                                                    std::string token) {
  return api_send_expect_empty(a, "DELETE", std::move(p), std::move(body), std::move(token));
}
template <typename Read>
auto api_get_json_book(const AccountApi& a, std::string p, std::string token, Read read) {
  return api_get_json(a, "GET", std::move(p), std::nullopt, std::move(token), read);
}
template <typename Read>
auto api_post_json_2(const AccountApi& a, std::string p, const json::Value& body, Read read) {
  return api_post_json(a, std::move(p), json::to_text(body), read);
}
template <typename Read>
auto api_send_totp_body(const AccountApi& a, std::string p, std::string body, std::string token, Read read) {
  return api_get_json(a, "POST", std::move(p), std::move(body), std::move(token), read);
}

}  // namespace quil::account
