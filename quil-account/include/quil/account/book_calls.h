#pragma once
// The account requests around the address book that keep no state of their own: the device list, the
// recovery key with its hand-off, the picture cache and presence ticket, the session admission and the
// reports, and the JSON result objects of the account commands.
//
//   auto list = co_await devices_list_request(client);               // DeviceList, or the error
//   auto code = co_await recovery_new_key(client, g, false);          // the same code until it is saved
//   auto ticket = co_await sessions_open(client, "123456789", &dev_pk, false);
//   json::Value v = api_result_to_json(outcome);                      // {"ok":true,...} / {"ok":false,"error":..}
//
// Every authorised request reads the generation before it and checks it after the reply: a session
// that changed meanwhile turns any outcome into "unauthorized" ("busy" under a temporary identity).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/account/pending.h"
#include "quil/base/json.h"
#include "quil/records/account/activity.h"
#include "quil/records/account/book.h"
#include "quil/records/account/qr.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sessions.h"

namespace quil::account {

// ---- devices

asio::awaitable<tl::expected<DeviceList, AccountError>> devices_list_request(AccountClient& c);
// The first device of the list with this id whose status is "pending"; "not-found" otherwise.
asio::awaitable<tl::expected<RemoteDevice, AccountError>> devices_find_pending(AccountClient& c, std::string id);

// ---- recovery key (under the client's recovery lock)

asio::awaitable<tl::expected<std::string, AccountError>> recovery_new_key(AccountClient& c, uint64_t g,
                                                                          bool first_setup);
// True when the server holds the hand-off's wrapped key (after an upload if needed), false after a
// conflict (the hand-off is then dropped). `pending` is updated in place.
asio::awaitable<tl::expected<bool, AccountError>> recovery_fetch_record(AccountClient& c, uint64_t g,
                                                                        std::string account_id, Key32 book_key,
                                                                        Pending& pending, bool fresh);
AccountError account_error_damaged_2(std::string failure);

// ---- picture cache and presence

// <cache>/pictures/<slot>-<hash>.bin; none without a cache folder, or when slot or hash is not 32
// lower-case hex digits (the form both always have), so nothing lands outside the folder.
std::optional<std::filesystem::path> pictures_cache_path(AccountClient& c, std::string_view slot,
                                                         std::string_view hash);
void pictures_cache_prune(AccountClient& c, std::string_view slot);
void pictures_cache_store(AccountClient& c, std::string_view slot, std::string_view hash,
                          std::span<const uint8_t> bytes);
void presence_cache_clear(AccountClient& c);

// ---- network keys, reports and admission

asio::awaitable<tl::expected<std::vector<TicketKey>, AccountError>> sessions_network_keys(AccountClient& c);
asio::awaitable<tl::expected<void, AccountError>> sessions_report_abuse(AccountClient& c, AbuseReport complaint);
// "not-found" without a request when the id is empty or holds anything but hex digits and "-".
asio::awaitable<tl::expected<void, AccountError>> sessions_report(AccountClient& c, std::string session_id,
                                                                  SessionReport report);
// The path of a session's report: a UUID as it stands, any other id percent-encoded.
std::string sessions_report_path(std::string_view session_id);

asio::awaitable<tl::expected<Ticket, AccountError>> sessions_open_ticket(AccountClient& c, SessionRequest body);
// One retry with {"host_id"} alone after "network", when the first body carried "dev_pk" and no agent.
asio::awaitable<tl::expected<Ticket, AccountError>> sessions_open(AccountClient& c, std::string host_id,
                                                                  std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                  bool agent);

// ---- command results

// The success value's members (an empty object when it is not an object) with "ok": true, or the
// error's form {"ok":false,"error":kind,...}.
json::Value api_result_to_json(tl::expected<json::Value, AccountError> outcome);
json::Value api_result_to_json_key_status(tl::expected<KeyStoreStatus, AccountError> outcome);

// A record's outcome through the record's own writer.
template <typename T, typename Write>
json::Value api_result_to_json_with(tl::expected<T, AccountError> outcome, Write write) {
  if (!outcome) return api_result_to_json(tl::unexpected(std::move(outcome.error())));
  return api_result_to_json(write(*outcome));
}
inline json::Value api_result_to_json_sign_in(tl::expected<SignIn, AccountError> o) {
  return api_result_to_json_with(std::move(o), [](const SignIn& v) { return sign_in_to_value(v); });
}
inline json::Value api_result_to_json_signup_verification(tl::expected<SignupVerification, AccountError> o) {
  return api_result_to_json_with(std::move(o), [](const SignupVerification& v) { return signup_verification_to_value(v); });
}
inline json::Value api_result_to_json_qr_status(tl::expected<qr::Status, AccountError> o) {
  return api_result_to_json_with(std::move(o), [](const qr::Status& v) { return qr::qr_status_to_value(v); });
}
inline json::Value api_result_to_json_qr_preview(tl::expected<qr::Preview, AccountError> o) {
  return api_result_to_json_with(std::move(o), [](const qr::Preview& v) { return qr::qr_preview_to_value(v); });
}
inline json::Value api_result_to_json_qr_capabilities(tl::expected<qr::Capabilities, AccountError> o) {
  return api_result_to_json_with(std::move(o), [](const qr::Capabilities& v) { return qr::qr_capabilities_to_value(v); });
}
inline json::Value api_result_to_json_qr_display(tl::expected<qr::Display, AccountError> o) {
  return api_result_to_json_with(std::move(o), [](const qr::Display& v) { return qr::qr_display_to_value(v); });
}

// Any record with a JSON writer, the same way.
template <typename T>
json::Value api_result_to_json_of(tl::expected<T, AccountError> outcome) {
  return api_result_to_json_with(std::move(outcome), [](const T& v) { return json::to_value(v); });
}

}  // namespace quil::account
