// The account's device list and the pending device an approval or denial names.
#include "quil/account/book_calls.h"

namespace quil::account {

asio::awaitable<tl::expected<DeviceList, AccountError>> devices_list_request(AccountClient& c) {
  return client_authorised_json(c, "GET", "/v1/devices", std::nullopt,
                                [](std::string_view s) { return device_list_from_json(s); });
}

asio::awaitable<tl::expected<RemoteDevice, AccountError>> devices_find_pending(AccountClient& c, std::string id) {
  tl::expected<DeviceList, AccountError> list = co_await devices_list_request(c);
  tl::expected<RemoteDevice, AccountError> out = tl::unexpected(account_error_from_kind("not-found"));
  if (!list) {
    out = tl::unexpected(std::move(list.error()));
  } else {
    for (auto& d : list->devices) {
      if (d.id == id && d.status == "pending") {
        out = std::move(d);
        break;
      }
    }
  }
  co_return out;
}

}  // namespace quil::account
