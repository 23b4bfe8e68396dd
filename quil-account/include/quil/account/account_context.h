#pragma once
// `AccountContext`: the account state captured when a helper's claimed assistance or a viewer
// connection attempt was prepared, and the check that it still matches the signed-in session.
//
//   auto ok = account_native_proof(*client, ctx, [&] { return native_view_proof(view); });
//   auto ready = co_await assistance_ready_request(client, ctx);    // the helper's readiness question
//
// The check (`account_native_proof`), its kinds in the order tested:
//   "damaged"        the context belongs to another client object (instance id)
//   "unauthorized", "busy"   the generation check (session moved; a temporary identity in use)
//   "unauthorized"   owner slot empty or another account; the context past its expiry or deadline;
//                    no stored refresh token
//   "network"        the credential store failed
//   "native-proof"   the engine step failed (its own text is dropped)
// It holds the client's session lock from the generation check to the end of the engine step,
// which runs under it; nothing in it waits on the network.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"

namespace quil::account {

struct AccountContext {
  std::string assistance_id;  // read by the readiness request only
  std::string claim_id;       // read by the readiness request only
  std::string account_id;     // the account the client's owner slot must still hold
  std::string instance_id;    // of the AccountClient the context belongs to
  uint64_t deadline_us = 0;   // monotonic (the clock seam): valid only before it
  int64_t expires_at = 0;     // wall clock, seconds since 1970
  uint64_t generation = 0;    // the session generation it belongs to
};

// An engine step run under the session lock: a yes/no answer, or a failure text.
using NativeStep = std::function<tl::expected<bool, std::string>()>;

// The check with an engine step: `native_view_proof` for `account_native_proof`,
// `native_session_proof_reserve` for `account_native_proof_2`.
tl::expected<bool, AccountError> account_native_proof(AccountClient& c, const AccountContext& ctx,
                                                      const NativeStep& step);
inline tl::expected<bool, AccountError> account_native_proof_2(AccountClient& c, const AccountContext& ctx,
                                                               const NativeStep& reserve) {
  return account_native_proof(c, ctx, reserve);
}
// The check alone.
tl::expected<void, AccountError> account_native_proof_3(AccountClient& c, const AccountContext& ctx);

// GET /v1/assistance/{id}/ready?claim_id=.. with the session's access token: the ready flag.
// "expired" before sending when the context has run out, or for a reply read after the expiry;
// "damaged" for a reply of another assistance, claim or expiry; the check's kinds before and after
// the request (the later check's error wins over the reply's). Its caller bounds it by the time left
// until the context's deadline and asks again after a false flag or "network".
asio::awaitable<tl::expected<bool, AccountError>> assistance_ready_request(std::shared_ptr<AccountClient> c,
                                                                           AccountContext ctx);

}  // namespace quil::account
