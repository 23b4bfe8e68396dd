// Session admission with its one retry, the server's network keys, the complaint and the session report.
#include "quil/account/book_calls.h"

namespace quil::account {

asio::awaitable<tl::expected<std::vector<TicketKey>, AccountError>> sessions_network_keys(AccountClient& c) {
  tl::expected<NetworkKeys, AccountError> keys =
      co_await api_get_json(c.api, "GET", "/v1/network/keys", std::nullopt, std::nullopt,
                            [](std::string_view s) { return network_keys_deserialize(s); });
  tl::expected<std::vector<TicketKey>, AccountError> out = tl::unexpected(account_error_network());
  if (!keys) out = tl::unexpected(std::move(keys.error()));
  else out = network_ticket_keys(*keys);
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> sessions_report_abuse(AccountClient& c, AbuseReport complaint) {
  return client_authorised_empty(c, "POST", "/v1/abuse", sessions_abuse_body_write(complaint));
}

std::string sessions_report_path(std::string_view session_id) {
  const std::string id = devices_is_uuid(session_id) ? std::string(session_id) : api_path_value(session_id);
  return "/v1/sessions/" + id + "/report";
}

asio::awaitable<tl::expected<void, AccountError>> sessions_report(AccountClient& c, std::string session_id,
                                                                  SessionReport report) {
  bool sound = !session_id.empty();
  for (char ch : session_id)
    sound = sound && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '-');
  tl::expected<void, AccountError> out = tl::unexpected(account_error_from_kind("not-found"));
  if (sound) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    std::string path = sessions_report_path(session_id);
    std::string body = sessions_report_body_write(report);
    out = co_await client_authorised_empty(c, "POST", std::move(path), std::move(body));
  }
  co_return out;
}

asio::awaitable<tl::expected<Ticket, AccountError>> sessions_open_ticket(AccountClient& c, SessionRequest body) {
  return client_authorised_json(c, "POST", "/v1/sessions", sessions_body_write(body),
                                [](std::string_view s) { return ticket_deserialize(s); });
}

asio::awaitable<tl::expected<Ticket, AccountError>> sessions_open(AccountClient& c, std::string host_id,
                                                                  std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                  bool agent) {
  SessionRequest body = sessions_request_body(host_id, dev_pk ? &*dev_pk : nullptr, agent);
  const bool may_retry = body.dev_pk.has_value() && !agent;
  tl::expected<Ticket, AccountError> out = co_await sessions_open_ticket(c, std::move(body));
  // A server that cannot take the viewer key may still admit the session on the host id alone.
  if (!out && out.error().kind == "network" && may_retry) {
    SessionRequest bare{host_id, std::nullopt, false};
    out = co_await sessions_open_ticket(c, std::move(bare));
  }
  co_return out;
}

}  // namespace quil::account
