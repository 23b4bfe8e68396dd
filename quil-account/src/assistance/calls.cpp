#include "quil/account/assistance_calls.h"

#include "quil/account/api.h"
#include "quil/account/assistance_checks.h"
#include "quil/records/account/sessions.h"

namespace quil::account {

namespace {

AccountError expired() { return account_error_from_kind("expired"); }

std::string help_path(std::string_view id, std::string_view step = {}) {
  return "/v1/assistance/" + api_path_value(id) + std::string(step);
}

}  // namespace

tl::expected<std::vector<AssistanceKey>, AccountError> assistance_network_keys(NetworkCaKeys keys) {
  auto checked = network_ca_keys_check(std::move(keys));
  if (!checked) return tl::unexpected(account_error_damaged());
  std::vector<AssistanceKey> out;
  for (const Ca& ca : *checked) {
    auto kid = assistance_check_id16(ca.kid);
    if (!kid || ca.public_key.size() != 32) return tl::unexpected(account_error_damaged());
    AssistanceKey k;
    k.first = *kid;
    std::copy(ca.public_key.begin(), ca.public_key.end(), k.second.begin());
    out.push_back(k);
  }
  return out;
}

// Every coroutine below keeps one co_return at its end: g++ 12 mishandles locals of coroutines that
// leave early after an await.

asio::awaitable<tl::expected<std::vector<AssistanceKey>, AccountError>> account_network_keys_fetch(
    const AccountApi& api) {
  auto keys = co_await api_get_json(api, "GET", "/v1/network/keys", std::nullopt, std::nullopt,
                                    [](std::string_view s) { return network_keys_ca_deserialize(s); });
  tl::expected<std::vector<AssistanceKey>, AccountError> out = tl::unexpected(account_error_network());
  if (!keys) out = tl::unexpected(keys.error());
  else out = assistance_network_keys(std::move(*keys));
  co_return out;
}

asio::awaitable<tl::expected<Created, AccountError>> assistance_api_create(std::shared_ptr<ReceiverAssistance> st) {
  tl::expected<Created, AccountError> out = tl::unexpected(expired());
  if (st->cancelled->load()) {
    // withdrawn: nothing is sent
  } else if (st->held) {
    out = *st->held;
  } else {
    auto created = co_await api_post_json(st->connection, "/v1/assistance", assistance_create_body(*st),
                                          [](std::string_view s) { return created_deserialize(s); });
    if (!created) {
      out = tl::unexpected(created.error());
    } else if (auto now = crypto_unix_now(); !now) {
      out = tl::unexpected(now.error());
    } else if (auto ok = created_check(*created, *now); !ok) {
      out = tl::unexpected(ok.error());
    } else {
      st->held = *created;
      out = std::move(*created);
    }
  }
  co_return out;
}

asio::awaitable<tl::expected<AssistanceStatus, AccountError>> assistance_api_status(
    std::shared_ptr<const ReceiverAssistance> st) {
  tl::expected<AssistanceStatus, AccountError> out = tl::unexpected(account_error_from_kind("not-found"));
  if (st->held) {
    auto wire = co_await api_get_json(st->connection, "GET", help_path(st->held->id), std::nullopt, std::nullopt,
                                      [](std::string_view s) { return status_wire_from_json(s); });
    if (!wire) out = tl::unexpected(wire.error());
    else out = status_check(*wire, *st);
  }
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> assistance_api_delete(std::shared_ptr<ReceiverAssistance> st) {
  st->cancelled->store(true);
  tl::expected<void, AccountError> out = tl::unexpected(account_error_from_kind("not-found"));
  if (st->held)
    out = co_await api_send_expect_empty(st->connection, "DELETE", help_path(st->held->id), std::nullopt,
                                         std::nullopt);
  co_return out;
}

asio::awaitable<tl::expected<ReportAck, AccountError>> assistance_api_report(
    std::shared_ptr<const ReceiverAssistance> st, ReportDraft draft, std::string claimed) {
  tl::expected<ReportAck, AccountError> out = tl::unexpected(account_error_damaged());
  auto held = assistance_claim_ref(*st);
  if (!held) {
    out = tl::unexpected(held.error());
  } else if (held->get().id == draft.id && draft.authority_nonce == st->authority_nonce) {
    // A draft is only ever sent for the identity it was made for.
    auto ack = co_await api_post_json(st->connection, help_path(draft.id, "/report"),
                                      assistance_report_body(*st, draft, claimed),
                                      [](std::string_view s) { return report_ack_deserialize(s); });
    if (!ack) out = tl::unexpected(ack.error());
    else if (auto ok = report_ack_check(*ack, draft.report_id, draft.claim_id); !ok) out = tl::unexpected(ok.error());
    else out = std::move(*ack);
  }
  co_return out;
}

asio::awaitable<tl::expected<VerifiedAdmission, AccountError>> assistance_approve(
    std::shared_ptr<const ReceiverAssistance> st, HeldClaim claim) {
  tl::expected<VerifiedAdmission, AccountError> out = tl::unexpected(expired());
  auto checked = assistance_claim_check(*st, claim);
  if (st->cancelled->load()) {
    // nothing is sent for a cancelled assistance
  } else if (!checked) {
    out = tl::unexpected(checked.error());
  } else {
    auto admission = co_await api_post_json(st->connection, help_path(claim.id, "/approve"),
                                            assistance_claim_body_write({claim.claim_id}),
                                            [](std::string_view s) { return admission_wire_from_json(s); });
    if (!admission) {
      out = tl::unexpected(admission.error());
    } else if (!st->cancelled->load()) {  // the approval has reached the server; the admission is dropped
      auto accepted = co_await account_network_keys_fetch(st->connection);
      if (!accepted) {
        out = tl::unexpected(accepted.error());
      } else if (!st->cancelled->load()) {
        auto created = assistance_claim_ref(*st);
        auto now = crypto_unix_now();
        if (!created) out = tl::unexpected(created.error());
        else if (!now) out = tl::unexpected(now.error());
        else out = assistance_verify_admission(*admission, st->service_address, claim, created->get().expires_at,
                                               *now, *accepted);
      }
    }
  }
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> assistance_api_ready(std::shared_ptr<const ReceiverAssistance> st,
                                                                       HeldClaim claim) {
  tl::expected<void, AccountError> out;
  auto checked = assistance_claim_check(*st, claim);
  if (!checked) {
    out = tl::unexpected(checked.error());
  } else {
    auto ready = co_await api_post_json(st->connection, help_path(claim.id, "/ready"),
                                        assistance_claim_body_write({claim.claim_id}),
                                        [](std::string_view s) { return ready_wire_deserialize(s); });
    auto now = crypto_unix_now();
    if (!ready) out = tl::unexpected(ready.error());
    else if (!now) out = tl::unexpected(now.error());
    else out = ready_confirmed(*ready, claim.id, claim.claim_id, st->held->expires_at, *now);
  }
  co_return out;
}

}  // namespace quil::account
