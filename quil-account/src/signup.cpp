#include "quil/account/signup.h"

#include "quil/records/account/sign_in_bodies.h"

namespace quil::account {

asio::awaitable<tl::expected<Me, AccountError>> signup_finish(std::shared_ptr<AccountClient> c, std::string pending,
                                                              bool skip_totp) {
  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<Me, AccountError> out = tl::unexpected(account_error_network());
  auto g = client_session_generation(*c);
  if (!g) {
    out = tl::unexpected(g.error());
  } else {
    const std::string body = json::to_text(SignupFinishBody{std::move(pending), client_device_info(*c), skip_totp});
    tl::expected<Tokens, AccountError> tokens = co_await api_post_json(
        c->api, std::string(kSignupFinishPath), body, [](std::string_view s) { return tokens_from_json(s); });
    if (!tokens) out = tl::unexpected(tokens.error());
    else out = co_await client_complete_sign_in(*c, *g, std::move(*tokens));
  }
  co_return out;
}

}  // namespace quil::account
