// This device's address-book key: GET "/v1/keys", the trust record and the version entry.
#include <charconv>

#include "quil/account/book_labels.h"
#include "quil/account/book_session.h"
#include "quil/account/device_identity.h"

namespace quil::account {

namespace {

AccountError key_error(std::string_view k) { return account_error_from_kind(k); }

void append_with_length(std::vector<uint8_t>& b, std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(n >> shift));
  b.insert(b.end(), bytes.begin(), bytes.end());
}
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// "+5" and "5" read 5; a sign alone, another character or an overflow read nothing.
std::optional<int64_t> signed_decimal(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char ch : t)
    if (ch < '0' || ch > '9') return std::nullopt;
  // The magnitude may be 2^63 when negative; read it unsigned, then place the sign.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

std::string book_key_fingerprint(std::string_view service_address, std::string_view account_id,
                                 std::span<const uint8_t, 32> key) {
  std::vector<uint8_t> b(kContinuityLabel.begin(), kContinuityLabel.end());
  append_with_length(b, bytes_of(service_address));
  append_with_length(b, bytes_of(account_id));
  append_with_length(b, key);
  std::string out = crypto_sha256(b);
  secure_zero(b.data(), b.size());
  return out;
}

std::string book_trust_entry_name(std::string_view service_address, std::string_view account_id) {
  std::vector<uint8_t> b;
  append_with_length(b, bytes_of(service_address));
  append_with_length(b, bytes_of(account_id));
  return std::string(kTrustEntryPrefix) + crypto_sha256(b);
}

tl::expected<int64_t, AccountError> book_stored_version(SecretStore& store, std::string_view account_id) {
  auto text = store.read(kBookVersionEntry);
  if (!text) return tl::unexpected(key_error("network"));
  if (!*text) return 0;
  const std::string_view t = **text;
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return tl::unexpected(key_error("damaged"));
  if (t.substr(0, colon) != account_id) return 0;  // the entry belongs to another account
  auto v = signed_decimal(t.substr(colon + 1));
  if (!v || *v < 0) return tl::unexpected(key_error("damaged"));
  return *v;
}

tl::expected<std::optional<Trust>, AccountError> book_stored_trust(AccountClient& c, std::string_view account_id) {
  auto text = c.store->read(book_trust_entry_name(c.api.base, account_id));
  if (!text) return tl::unexpected(key_error("network"));
  if (!*text) return std::optional<Trust>();
  auto t = trust_from_json(std::string_view(**text));
  if (!t || t->fingerprint.size() != 64 || t->version < 0) return tl::unexpected(key_error("damaged"));
  return std::optional<Trust>(std::move(*t));
}

tl::expected<std::optional<int64_t>, AccountError> book_stored_trust_version(AccountClient& c,
                                                                             std::string_view account_id) {
  auto t = book_stored_trust(c, account_id);
  if (!t) return tl::unexpected(t.error());
  if (!*t) return std::optional<int64_t>();
  return std::optional<int64_t>((*t)->version);
}

tl::expected<void, AccountError> book_key_continuity(AccountClient& c, std::string_view account_id,
                                                     std::span<const uint8_t, 32> key, bool strict, int64_t version) {
  const std::string fingerprint = book_key_fingerprint(c.api.base, account_id, key);
  auto trust = book_stored_trust(c, account_id);
  if (!trust) return tl::unexpected(trust.error());
  const std::optional<Trust>& t = *trust;
  if (t && t->fingerprint != fingerprint) return tl::unexpected(key_error("damaged"));
  if (strict && t && version < t->version) return tl::unexpected(key_error("damaged"));
  auto stored = book_stored_version(*c.store, account_id);
  if (!stored) return tl::unexpected(stored.error());
  int64_t record = 0;
  if (!strict) {
    record = t ? std::max(*stored, t->version) : *stored;
  } else {
    if (version < *stored) return tl::unexpected(key_error("damaged"));
    record = version;
  }
  if (record < 0) return tl::unexpected(key_error("damaged"));
  if (t && t->version == record) return {};
  if (!c.store->write(book_trust_entry_name(c.api.base, account_id), trust_to_json(Trust{fingerprint, record})))
    return tl::unexpected(key_error("network"));
  return {};
}

void book_install_continuity(AccountClient& c) {
  c.book_key_continuity = [](AccountClient& client, std::string_view account_id, std::span<const uint8_t, 32> key,
                             bool strict, int64_t version) {
    return book_key_continuity(client, account_id, key, strict, version);
  };
}

tl::expected<void, AccountError> book_accept_version(AccountClient& c, std::string_view account_id, int64_t version) {
  auto key = book_device_key(c);
  if (!key) return tl::unexpected(key.error());
  if (auto ok = book_key_continuity(c, account_id, key->span(), true, version); !ok) return ok;
  if (!c.store->write(kBookVersionEntry, std::string(account_id) + ":" + std::to_string(version)))
    return tl::unexpected(key_error("network"));
  return {};
}

tl::expected<int64_t, AccountError> book_known_version(AccountClient& c, std::string_view account_id) {
  auto stored = book_stored_version(*c.store, account_id);
  if (!stored) return tl::unexpected(stored.error());
  auto t = book_stored_trust_version(c, account_id);
  if (!t) return tl::unexpected(t.error());
  return *t ? std::max(*stored, **t) : *stored;
}

tl::expected<KeyStoreStatus, AccountError> book_apply_keys(AccountClient& c, uint64_t g, const Keys& keys) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  if (keys.status != "active") {
    c.book_key.lock()->reset();
    const auto wrap_public = device_wrap_public_key(*c.api.identity);
    return key_store::Locked{device_code(wrap_public), keys.recovery};
  }
  if (keys.device_key) {
    auto key = crypto_unwrap_key(c.api.identity->wrap_secret(), *keys.device_key);
    if (!key) return tl::unexpected(key_error("damaged"));
    auto account = book_state_text(c);
    if (!account) return tl::unexpected(account.error());
    if (auto ok = book_key_continuity(c, *account, key->span(), false, 0); !ok) return tl::unexpected(ok.error());
    *c.book_key.lock() = *key;
    return key_store::Unlocked{keys.recovery};
  }
  auto account = book_state_text(c);
  if (!account) return tl::unexpected(account.error());
  auto trusted = book_stored_trust_version(c, *account);
  if (!trusted) return tl::unexpected(trusted.error());
  // This device trusted a key of the account before, and the server now offers none.
  if (*trusted) return tl::unexpected(key_error("damaged"));
  return key_store::Setup{};
}

asio::awaitable<tl::expected<KeyStoreStatus, AccountError>> book_fetch_device_key(AccountClient& c, uint64_t g) {
  tl::expected<std::string, AccountError> token = co_await client_access_token(c, g);
  tl::expected<KeyStoreStatus, AccountError> out = tl::unexpected(account_error_network());
  if (!token) {
    out = tl::unexpected(std::move(token.error()));
  } else {
    tl::expected<Keys, AccountError> keys =
        co_await api_get_json(c.api, "GET", "/v1/keys", std::nullopt, std::move(*token),
                              [](std::string_view s) { return account_keys_from_json(s); });
    if (!keys) out = tl::unexpected(std::move(keys.error()));
    else out = book_apply_keys(c, g, *keys);
  }
  co_return out;
}

}  // namespace quil::account
