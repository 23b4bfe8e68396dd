#include "quil/desktop/account/device_commands.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "command_frame.h"
#include "quil/account/api.h"
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/crypto.h"
#include "quil/account/device_identity.h"
#include "quil/records/account/activity.h"
#include "quil/records/account/book.h"
#include "quil/records/desktop/account_forms.h"

namespace quil::desktop {

namespace {

using frame::as_is;
using frame::Client;
using frame::error_of;
using frame::gated;
using frame::Outcome;

constexpr std::string_view kDevicesPath = "/v1/devices/";
constexpr std::string_view kFeedbackPath = "/v1/feedback";
// The words of the build the account server knows, as the client's other requests name it.
constexpr std::string_view kFeedbackPlatform = "windows-x86_64";

// {name: [each item's value]}, the items in the reply's order.
template <typename T, typename Each>
json::Value list_of(std::string_view name, const std::vector<T>& items, Each each) {
  json::Value list = json::Array{};
  for (const auto& one : items) list.push(each(one));
  json::Value v = json::Object{};
  v.set(std::string(name), std::move(list));
  return v;
}

asio::awaitable<Outcome> list_step(Client c) {
  tl::expected<account::DeviceList, account::AccountError> list = co_await account::devices_list_request(*c);
  Outcome out = tl::unexpected(account::account_error_network());
  if (!list) out = tl::unexpected(std::move(list.error()));
  else
    out = list_of("devices", list->devices, [](const account::RemoteDevice& d) {
      return json::to_value(records::device_info_for_front_end(d));
    });
  co_return out;
}

// Steps 2 to 5 of an approval, before anything is sent: the key held here, the device still pending,
// its code as confirmed and a wrap key that can take the book key.
asio::awaitable<Outcome> approve_step(Client c, std::string id, std::string code) {
  Outcome out = json::Value(json::Object{});
  tl::expected<account::Key32, account::AccountError> key = account::book_device_key(*c);
  if (!key) {
    out = tl::unexpected(std::move(key.error()));
  } else {
    tl::expected<account::RemoteDevice, account::AccountError> device = co_await account::devices_find_pending(*c, id);
    std::optional<std::vector<uint8_t>> wrapped;
    if (!device) {
      out = tl::unexpected(std::move(device.error()));
    } else if (account::device_code(device->wrap_key) != code || device->wrap_key.size() != 32) {
      out = tl::unexpected(error_of("damaged"));
    } else if (auto w = account::crypto_wrap_key(key->span(), std::span<const uint8_t, 32>(device->wrap_key.data(), 32));
               !w) {
      out = tl::unexpected(error_of("damaged"));  // a key no exchange works with
    } else {
      wrapped = std::move(*w);
    }
    if (wrapped) {
      tl::expected<void, account::AccountError> sent = co_await account::client_authorised_empty(
          *c, "POST", std::string(kDevicesPath) + device->id + "/approve", account::wrapped_write(*wrapped));
      if (!sent) out = tl::unexpected(std::move(sent.error()));
    }
  }
  co_return out;
}

asio::awaitable<Outcome> deny_step(Client c, std::string id) {
  tl::expected<account::RemoteDevice, account::AccountError> device = co_await account::devices_find_pending(*c, id);
  Outcome out = json::Value(json::Object{});
  if (!device) {
    out = tl::unexpected(std::move(device.error()));
  } else {
    tl::expected<void, account::AccountError> sent =
        co_await account::book_request_empty(*c, "POST", std::string(kDevicesPath) + device->id + "/deny");
    if (!sent) out = tl::unexpected(std::move(sent.error()));
  }
  co_return out;
}

asio::awaitable<Outcome> remove_step(Client c, std::string id) {
  Outcome out = json::Value(json::Object{});
  // Only a UUID goes into the path as it stands; anything else cannot name a device.
  if (!account::devices_is_uuid(id)) {
    out = tl::unexpected(error_of("not-found"));
  } else {
    tl::expected<void, account::AccountError> sent =
        co_await account::book_request_empty(*c, "POST", std::string(kDevicesPath) + id + "/remove");
    if (!sent) out = tl::unexpected(std::move(sent.error()));
  }
  co_return out;
}

asio::awaitable<Outcome> notifications_step(Client c) {
  tl::expected<account::Feed, account::AccountError> feed = co_await account::client_authorised_json(
      *c, "GET", "/v1/notifications", std::nullopt, [](std::string_view s) { return account::feed_from_json(s); });
  Outcome out = tl::unexpected(account::account_error_network());
  if (!feed) out = tl::unexpected(std::move(feed.error()));
  else
    out = list_of("notifications", feed->notifications,
                  [](const account::Notification& n) { return json::to_value(n); });
  co_return out;
}

asio::awaitable<Outcome> log_step(Client c) {
  tl::expected<account::Log, account::AccountError> log = co_await account::client_authorised_json(
      *c, "GET", "/v1/security-log", std::nullopt, [](std::string_view s) { return account::log_from_json(s); });
  Outcome out = tl::unexpected(account::account_error_network());
  if (!log) out = tl::unexpected(std::move(log.error()));
  else out = list_of("events", log->events, account::log_event_to_value);
  co_return out;
}

// The report goes with the session's token when there is one; a refused token ("unauthorized") sends
// it without, any other failure of the token step sends nothing. No second generation check: a report
// the server took stands.
asio::awaitable<Outcome> feedback_step(Client c, std::string body) {
  const uint64_t g = account::events_current_generation(*c);
  tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, g);
  Outcome out = json::Value(json::Object{});
  std::optional<std::string> bearer;
  bool send = true;
  if (token) {
    bearer = std::move(*token);
  } else if (token.error().kind != "unauthorized") {
    out = tl::unexpected(std::move(token.error()));
    send = false;
  }
  if (send) {
    tl::expected<void, account::AccountError> sent = co_await account::api_send_expect_empty(
        c->api, "POST", std::string(kFeedbackPath), std::move(body), std::move(bearer));
    if (!sent) out = tl::unexpected(std::move(sent.error()));
  }
  co_return out;
}

asio::awaitable<std::string> diagnostics_on(asio::any_io_executor blocking, DiagnosticsSource source) {
  std::string text = co_await asio::co_spawn(
      blocking, [source = std::move(source)]() -> asio::awaitable<std::string> { co_return source(); },
      asio::use_awaitable);
  co_return text;
}

}  // namespace

asio::awaitable<AccountAnswer> devices_list(Account& a) {
  AccountAnswer out = co_await gated(a, [](Client c) { return list_step(std::move(c)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> device_approve(Account& a, std::string id, std::string code) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return approve_step(std::move(c), std::move(id), std::move(code)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> device_deny(Account& a, std::string id) {
  AccountAnswer out = co_await gated(a, [&](Client c) { return deny_step(std::move(c), std::move(id)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> device_remove(Account& a, std::string id) {
  AccountAnswer out = co_await gated(a, [&](Client c) { return remove_step(std::move(c), std::move(id)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> notifications_list(Account& a) {
  AccountAnswer out = co_await gated(a, [](Client c) { return notifications_step(std::move(c)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> security_log(Account& a) {
  AccountAnswer out = co_await gated(a, [](Client c) { return log_step(std::move(c)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> feedback_send(AccountApp app, FeedbackArgs args, DiagnosticsSource diagnostics) {
  // The body is made before the gate, the diagnostics on the blocking pool: the system probe may wait.
  account::FeedbackBody body{std::move(args.message), args.contact_ok, std::string(kAppVersion),
                             std::string(kFeedbackPlatform), std::move(args.lang), {}};
  if (args.attach && diagnostics) body.diagnostics = co_await diagnostics_on(app.blocking, std::move(diagnostics));
  std::string text = account::feedback_body_write(body);
  AccountAnswer out =
      co_await gated(app.account, [&](Client c) { return feedback_step(std::move(c), std::move(text)); }, as_is);
  co_return out;
}

}  // namespace quil::desktop
