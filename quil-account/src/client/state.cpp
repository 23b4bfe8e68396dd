// The client object and its local operations: the generation guard, the held token, the owner slot,
// saving, adopting and forgetting a session. Nothing here waits on the network.
#include <unistd.h>

#include <limits>

#include "quil/account/client.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/platform/system.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

std::string text_of(const SecretBytes& b) { return std::string(b.view()); }

// now + (expires_in - 30 s), never earlier than now and clamped to the clock's last instant.
uint64_t expiry_for(uint64_t now_us, uint64_t expires_in_s) {
  const uint64_t usable_s = expires_in_s > kTokenMarginS ? expires_in_s - kTokenMarginS : 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (usable_s > (kMax - now_us) / 1'000'000) return kMax;
  return now_us + usable_s * 1'000'000;
}

}  // namespace

AccountClient::AccountClient(AccountApi a, std::string id, std::unique_ptr<SecretStore> s)
    : api(std::move(a)), instance_id(std::move(id)), store(std::move(s)) {}

tl::expected<std::shared_ptr<AccountClient>, std::string> client_create(std::string_view service_address,
                                                                        std::unique_ptr<SecretStore> store,
                                                                        std::string_view version,
                                                                        ApiSettings settings) {
  auto identity = device_load_or_create_identity(*store);
  if (!identity) return tl::unexpected(identity.error());  // the store goes with this frame
  auto api = api_http_client(service_address, std::make_shared<const DeviceIdentity>(std::move(*identity)), version,
                             std::move(settings));
  if (!api) return tl::unexpected(api.error());
  std::array<uint8_t, 32> id{};
  random_bytes(id.data(), id.size());
  return std::make_shared<AccountClient>(std::move(*api), hex_encode(id), std::move(store));
}

Device client_device_info(const AccountClient& c) {
  // The host name is read at every call: the computer can be renamed while the program runs.
  char buf[256] = {};
  std::string name;
  if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  for (char& ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  const auto wrap = device_wrap_public_key(*c.api.identity);
  return Device{std::move(name), std::string(quil::os::kSystemWord), std::vector<uint8_t>(wrap.begin(), wrap.end())};
}

void client_set_cache_dir(AccountClient& c, std::filesystem::path dir) { *c.cache_dir.lock() = std::move(dir); }
std::optional<std::filesystem::path> client_cache_dir(AccountClient& c) { return c.cache_dir.copy(); }

// ---- the generation guard

tl::expected<void, AccountError> client_ensure_idle(AccountClient& c) {
  if (c.temporary.lock()->has_value()) return tl::unexpected(kind("busy"));
  return {};
}

tl::expected<uint64_t, AccountError> client_session_generation(AccountClient& c) {
  auto s = c.session.lock();
  if (auto idle = client_ensure_idle(c); !idle) return tl::unexpected(idle.error());
  return *s;
}

uint64_t events_current_generation(AccountClient& c) { return *c.session.lock(); }

tl::expected<SessionLock, AccountError> events_check_generation(AccountClient& c, uint64_t g) {
  auto s = c.session.lock();
  if (*s != g) return tl::unexpected(kind("unauthorized"));
  if (auto idle = client_ensure_idle(c); !idle) return tl::unexpected(idle.error());
  return s;
}

// ---- the held access token

std::optional<std::string> client_stored_access_token(AccountClient& c) {
  auto t = c.token.lock();
  if (!*t || mono_us() >= (*t)->expiry_us) return std::nullopt;  // expired: kept, but reads as none
  return text_of((*t)->token);
}

tl::expected<std::optional<std::string>, AccountError> client_token_for_generation(AccountClient& c, uint64_t g) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  return client_stored_access_token(c);
}

void client_forget_access_token(AccountClient& c, std::string_view token, uint64_t g) {
  auto s = c.session.lock();
  if (*s != g) return;
  auto t = c.token.lock();
  if (*t && (*t)->token.view() == token) t->reset();  // a newer token stays
}

// ---- the owner slot

void client_set_owner(AccountClient& c, std::string_view account_id) {
  auto o = c.owner.lock();
  if (*o && **o == account_id) return;
  crypto_pending_clear(*c.pending.lock());  // an owner change never keeps another account's step
  *o = std::string(account_id);
}

tl::expected<void, AccountError> client_refresh_owner_entry(AccountClient& c, std::string_view account_id) {
  const std::optional<std::string> slot = c.owner.copy();
  auto entry = c.store->read(kRefreshOwnerEntry);
  if (!entry) return tl::unexpected(account_error_network());
  if (slot && *slot != account_id) return tl::unexpected(account_error_damaged());
  if (*entry && **entry != account_id) return tl::unexpected(account_error_damaged());
  return {};
}

tl::expected<Me, AccountError> client_save_session(AccountClient& c, const Tokens& tokens) {
  if (c.temporary.lock()->has_value()) return tl::unexpected(kind("busy"));
  // The new owner must never stand beside the old token (every later refresh would fail "damaged"):
  // the old token goes first, so that even a store that refuses everything after one failure leaves
  // at worst an owner without a token, which the next start reads as signed out.
  c.store->remove(kRefreshTokenEntry);
  if (!c.store->write(kRefreshOwnerEntry, tokens.me.id)) return tl::unexpected(account_error_network());
  if (!c.store->write(kRefreshTokenEntry, tokens.refresh_token.view())) {
    // Neither entry is left where the store still allows it; the next start awaits a sign-in.
    c.store->remove(kRefreshOwnerEntry);
    c.store->remove(kRefreshTokenEntry);
    return tl::unexpected(account_error_network());
  }
  {
    auto t = c.token.lock();
    *t = HeldToken{tokens.access_token, expiry_for(mono_us(), tokens.expires_in)};
  }
  client_set_owner(c, tokens.me.id);
  return tokens.me;
}

tl::expected<Me, AccountError> client_adopt_sign_in(AccountClient& c, uint64_t g, SessionLock& held,
                                                    const Tokens& tokens, std::optional<BookKeyArg> book_key) {
  if (*held != g) return tl::unexpected(kind("unauthorized"));
  if (c.temporary.lock()->has_value()) return tl::unexpected(kind("busy"));
  if (book_key) {
    if (!c.book_key_continuity) return tl::unexpected(account_error_damaged());
    auto ok = c.book_key_continuity(c, tokens.me.id, book_key->key.span(), true, book_key->version);
    if (!ok) return tl::unexpected(ok.error());
  }
  auto me = client_save_session(c, tokens);
  if (!me) return me;
  ++*held;
  crypto_pending_clear(*c.pending.lock());
  {
    auto k = c.book_key.lock();
    if (book_key) *k = book_key->key;
    else k->reset();
  }
  return me;
}

tl::expected<Me, AccountError> client_finish_pending_sign_in(AccountClient& c, uint64_t g, const Tokens& tokens) {
  auto held = c.session.lock();
  auto me = client_adopt_sign_in(c, g, held, tokens, std::nullopt);
  if (!me) return me;
  drop_pending_sign_in(*c.qr.lock());
  return me;
}

tl::expected<void, AccountError> client_forget_session(AccountClient& c, SessionLock& held) {
  drop_pending_sign_in(*c.qr.lock());
  ++*held;
  c.token.lock()->reset();
  {
    auto o = c.owner.lock();
    o->reset();
    crypto_pending_clear(*c.pending.lock());
  }
  c.book_key.lock()->reset();
  c.store->remove(kRefreshTokenEntry);
  c.store->remove(kRefreshOwnerEntry);
  c.store->remove(kBookVersionEntry);
  // The removal's own failure is not reported by the store; a refresh token still readable after it
  // would let the next start resume the session the person left.
  auto still = c.store->read(kRefreshTokenEntry);
  if (!still || *still) return tl::unexpected(account_error_network());
  return {};
}

tl::expected<void, AccountError> client_sign_out_local(AccountClient& c) {
  auto held = c.session.lock();
  return client_forget_session(c, held);
}

bool client_sign_out_if_current(AccountClient& c, uint64_t g) {
  auto held = c.session.lock();
  if (*held != g) return false;
  (void)client_forget_session(c, held);
  return true;
}

tl::expected<SignedInAccount, AccountError> client_signed_in_account(AccountClient& c,
                                                                     std::optional<std::string_view> expected) {
  auto g = client_session_generation(c);
  if (!g) return tl::unexpected(g.error());
  auto held = events_check_generation(c, *g);
  if (!held) return tl::unexpected(held.error());
  auto stored = c.store->read(kRefreshTokenEntry);
  if (!stored) return tl::unexpected(account_error_network());
  if (!*stored) return tl::unexpected(kind("unauthorized"));
  auto owner = book_state_text(c);
  if (!owner) return tl::unexpected(owner.error());
  if (expected && *expected != *owner) return tl::unexpected(kind("unauthorized"));
  return SignedInAccount{c.instance_id, std::move(*owner), *g};
}

bool client_stored_session_present(AccountClient& c) {
  auto held = c.session.lock();
  if (!client_ensure_idle(c)) return false;
  auto stored = c.store->read(kRefreshTokenEntry);
  return stored && stored->has_value();
}

// ---- the event-stream record

tl::expected<std::optional<uint64_t>, AccountError> events_claim_stream(AccountClient& c, uint64_t g) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  auto rec = c.event_stream.lock();
  if (*rec == **held) return std::optional<uint64_t>();
  *rec = **held;
  return std::optional<uint64_t>(**held);
}

void events_state_lock(AccountClient& c, uint64_t g) {
  auto rec = c.event_stream.lock();
  if (*rec == g) rec->reset();
}

tl::expected<std::optional<uint64_t>, AccountError> events_watch_for_owner(AccountClient& c, std::string_view owner) {
  auto g = book_owner_generation(c, owner);
  if (!g) return tl::unexpected(g.error());
  return events_claim_stream(c, *g);
}

// ---- temporary identity

tl::expected<ClientIdentityLease, AccountError> client_use_temporary_identity(AccountClient& c,
                                                                              std::string_view identity_id) {
  if (identity_id.empty() || identity_id.size() > 256) return tl::unexpected(kind("bad-request"));
  auto held = c.session.lock();
  if (auto idle = client_ensure_idle(c); !idle) return tl::unexpected(idle.error());
  auto stored = c.store->read(kRefreshTokenEntry);
  if (!stored) return tl::unexpected(account_error_network());
  if (*stored) return tl::unexpected(kind("busy"));
  if (c.token.lock()->has_value()) return tl::unexpected(kind("busy"));  // expired or not
  if (c.owner.lock()->has_value()) return tl::unexpected(kind("busy"));
  const uint64_t g = ++*held;
  *c.temporary.lock() = TemporaryMarker{std::string(identity_id), g};
  drop_pending_sign_in(*c.qr.lock());
  crypto_pending_clear(*c.pending.lock());
  c.book_key.lock()->reset();  // Key32 wipes itself
  c.token.lock()->reset();
  c.presence.lock()->reset();
  return ClientIdentityLease{c.instance_id, std::string(identity_id), g};
}

tl::expected<void, AccountError> client_restore_identity(AccountClient& c, const ClientIdentityLease& lease) {
  auto held = c.session.lock();
  auto marker = c.temporary.lock();
  // The current generation is not compared: a sign-out while parked does not spoil the lease.
  if (lease.instance_id != c.instance_id || !*marker || (*marker)->identity_id != lease.identity_id ||
      (*marker)->generation != lease.generation)
    return tl::unexpected(kind("unauthorized"));
  marker->reset();
  ++*held;
  return {};
}

}  // namespace quil::account
