#include "quil/account/assistance_checks.h"

#include "quil/account/assistance.h"
#include "quil/account/assistance_receiver.h"
#include "quil/base/hex.h"

namespace quil::account {

namespace {

tl::unexpected<AccountError> fail(std::string_view kind = "damaged") {
  return tl::unexpected(account_error_from_kind(kind));
}

// An expiry later than now and at most 660 seconds after it, without overflow.
bool expiry_in_range(int64_t expires_at, int64_t now) {
  return expires_at > now &&
         (now > INT64_MAX - kAssistanceExpiryLimit || expires_at <= now + kAssistanceExpiryLimit);
}

}  // namespace

tl::expected<void, AccountError> created_check(const Created& c, int64_t now) {
  if (!assistance_is_uuid(c.id) || !assistance_is_code(c.code) || !expiry_in_range(c.expires_at, now)) return fail();
  return {};
}

tl::expected<void, AccountError> preview_check(const PreviewWire& p, std::string_view own_account,
                                               std::string_view own_jkt, int64_t now) {
  if (!assistance_is_uuid(p.id) || !assistance_is_uuid(p.helper_session) || p.helper_account != own_account ||
      p.helper_jkt != own_jkt || p.preview.empty() || p.preview.size() > 128 ||
      !assistance_name_platform_valid(p.name, p.platform) || !expiry_in_range(p.expires_at, now) ||
      !assistance_hex32_decode(p.host_key) || !assistance_hex32_decode(p.authority_nonce))
    return fail();
  return {};
}

tl::expected<LocatedKeys, AccountError> located_check(const LocatedWire& l, const PreviewWire& held, int64_t now,
                                                      uint64_t deadline_mono_us, uint64_t mono_now_us) {
  if (l.id != held.id || !assistance_is_uuid(l.claim_id) || l.host_key != held.host_key ||
      l.host_key != l.pair.host_key || l.expires_at != held.expires_at || l.expires_at <= now ||
      mono_now_us >= deadline_mono_us)
    return fail();
  LocatedKeys keys;
  if (!hex_decode_into(l.host_key, keys.host_key) || !hex_decode_into(l.pair.secret.view(), keys.pair_secret.span()))
    return fail();
  return keys;
}

tl::expected<void, AccountError> ready_confirmed(const ReadyWire& r, std::string_view id, std::string_view claim_id,
                                                 int64_t expires_at, int64_t now) {
  auto ready = assistance_match_record(r, id, claim_id, expires_at, now);
  if (!ready) return tl::unexpected(ready.error());
  if (!*ready) return fail();
  return {};
}

tl::expected<void, AccountError> report_ack_check(const ReportAck& a, std::string_view report_id,
                                                  std::string_view claim_id) {
  if (a.claim_id != claim_id || a.report_id != report_id || a.stored_at <= 0) return fail();
  return {};
}

tl::expected<AssistanceCapabilities, AccountError> assistance_caps_from_reply(int status, std::string_view body) {
  if (status < 200 || status > 299) return fail("unavailable");
  auto caps = assistance_caps_deserialize(body);
  if (!caps) return fail("network");
  return *caps;
}

}  // namespace quil::account
