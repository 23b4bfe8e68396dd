#include "quil/account/assistance_checks.h"

#include "quil/account/assistance.h"
#include "quil/account/assistance_receiver.h"
#include "quil/base/hex.h"

#include <algorithm>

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

tl::expected<AssistanceStatus, AccountError> status_check(const StatusWire& s, const ReceiverAssistance& st) {
  if (!st.held) return fail("not-found");
  auto nonce = assistance_hex32_decode(s.authority_nonce);
  auto host_key = assistance_hex32_decode(s.host_key);
  if (s.id != st.held->id || !nonce || *nonce != st.authority_nonce || !host_key || *host_key != st.host_key ||
      s.expires_at != st.held->expires_at || s.name != st.name || s.platform != st.platform)
    return fail();
  static constexpr std::string_view kStates[] = {"pending", "claimed", "approved", "ended", "expired"};
  if (std::find(std::begin(kStates), std::end(kStates), s.state) == std::end(kStates)) return fail();
  AssistanceStatus out{s.state, std::nullopt, s.helper_account_age_days, s.report_until};
  if (s.claim_id.empty()) {
    // Absent members read as empty: a claim's member without a claim is refused as well.
    if (s.state == "claimed" || s.state == "approved" || !s.viewer_key.empty() || !s.helper_account.empty() ||
        !s.helper_session.empty() || !s.helper_jkt.empty() || !s.helper_email.empty())
      return fail();
    return out;
  }
  auto viewer_key = assistance_hex32_decode(s.viewer_key);
  if (!assistance_is_uuid(s.claim_id) || !assistance_is_uuid(s.helper_account) ||
      !assistance_is_uuid(s.helper_session) || s.helper_jkt.empty() || s.helper_jkt.size() > 128 ||
      s.helper_email.empty() || s.helper_email.size() > 320 || s.helper_device_name.size() > 256 ||
      s.state == "pending" || !viewer_key)
    return fail();
  out.claim = HeldClaim{s.id,          s.claim_id,       st.authority_nonce, st.host_key,
                        *viewer_key,   s.helper_account, s.helper_session,   s.helper_jkt,
                        s.helper_email, s.helper_device_name};
  return out;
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
