// The one JSON object every account command answers.
#include "quil/account/book_calls.h"

namespace quil::account {

json::Value api_result_to_json(tl::expected<json::Value, AccountError> outcome) {
  if (!outcome) return account_error_to_json(outcome.error());
  json::Value v = outcome->is_object() ? std::move(*outcome) : json::Value(json::Object{});
  v.set("ok", true);
  return v;
}

json::Value api_result_to_json_key_status(tl::expected<KeyStoreStatus, AccountError> outcome) {
  if (!outcome) return account_error_to_json(outcome.error());
  return api_result_to_json(key_store_status_to_value(*outcome));
}

}  // namespace quil::account
