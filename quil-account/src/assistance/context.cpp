#include "quil/account/account_context.h"

#include "quil/account/assistance.h"
#include "quil/account/assistance_receiver.h"
#include "quil/base/clock.h"
#include "quil/base/secure.h"
#include "quil/records/account/assistance.h"

namespace quil::account {

namespace {

tl::unexpected<AccountError> fail(std::string_view kind) { return tl::unexpected(account_error_from_kind(kind)); }

}  // namespace

tl::expected<bool, AccountError> account_native_proof(AccountClient& c, const AccountContext& ctx,
                                                      const NativeStep& step) {
  if (ctx.instance_id != c.instance_id) return fail("damaged");
  auto held = events_check_generation(c, ctx.generation);
  if (!held) return tl::unexpected(held.error());
  // From here the session lock is held; it goes with `held` on every way out.
  auto owner = book_state_text(c);
  if (!owner) return tl::unexpected(owner.error());
  if (*owner != ctx.account_id) return fail("unauthorized");
  auto now = crypto_unix_now();
  if (!now) return tl::unexpected(now.error());
  if (ctx.expires_at <= *now) return fail("unauthorized");
  if (mono_us() >= ctx.deadline_us) return fail("unauthorized");
  auto stored = c.store->read(kRefreshTokenEntry);
  if (!stored) return fail("network");
  if (!*stored) return fail("unauthorized");
  secure_zero((*stored)->data(), (*stored)->size());  // present is all that counts
  if (!step) return false;
  auto answer = step();
  if (!answer) return fail("native-proof");
  return *answer;
}

tl::expected<void, AccountError> account_native_proof_3(AccountClient& c, const AccountContext& ctx) {
  auto r = account_native_proof(c, ctx, NativeStep());
  if (!r) return tl::unexpected(r.error());
  return {};
}

asio::awaitable<tl::expected<bool, AccountError>> assistance_ready_request(std::shared_ptr<AccountClient> c,
                                                                           AccountContext ctx) {
  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<bool, AccountError> out = fail("expired");
  auto now = crypto_unix_now();
  if (!now) {
    out = tl::unexpected(now.error());
  } else if (*now >= ctx.expires_at || mono_us() >= ctx.deadline_us) {
    // nothing is sent for a context that has run out
  } else if (auto before = account_native_proof_3(*c, ctx); !before) {
    out = tl::unexpected(before.error());
  } else {
    tl::expected<std::string, AccountError> token = co_await client_access_token(*c, ctx.generation);
    if (!token) {
      out = tl::unexpected(token.error());
    } else {
      const std::string path = "/v1/assistance/" + api_path_value(ctx.assistance_id) +
                               "/ready?claim_id=" + api_path_value(ctx.claim_id);
      tl::expected<ReadyWire, AccountError> reply = co_await api_get_json(
          c->api, "GET", path, std::nullopt, *token, [](std::string_view s) { return ready_wire_deserialize(s); });
      secure_zero(token->data(), token->size());
      if (auto after = account_native_proof_3(*c, ctx); !after) out = tl::unexpected(after.error());
      else if (!reply) out = tl::unexpected(reply.error());
      else out = assistance_match_record(*reply, ctx.assistance_id, ctx.claim_id, ctx.expires_at);
    }
  }
  co_return out;
}

}  // namespace quil::account
