#include "quil/desktop/account/stores.h"

#include "quil/account/device_identity.h"
#include "quil/base/base64.h"
#include "quil/base/secure.h"
#include "quil/platform/credentials.h"

namespace quil::desktop {

using account::kDeviceKeysEntry;
using Read = tl::expected<std::optional<std::string>, std::string>;

KeystoreOps os_keystore() {
  return {credentials::keystore_get, credentials::keystore_put,
          [](std::string_view e) { return credentials::keystore_delete(e); }, credentials::keystore_unlock};
}

tl::expected<void, std::string> account_store_decode(std::string_view text) {
  auto bytes = base64_decode(text);  // strict: padding present, unused bits zero
  const bool ok = bytes && bytes->size() == 64;
  if (bytes) secure_zero(bytes->data(), bytes->size());
  if (!ok) return tl::unexpected(std::string(kIdentityInvalid));
  return {};
}

AccountSecretStore::AccountSecretStore(KeystoreOps ops) : ops_(std::move(ops)) {}

template <typename T, typename Op>
tl::expected<T, std::string> AccountSecretStore::guarded(Op op) {
  std::lock_guard lk(m_);
  if (poisoned_) return tl::unexpected(std::string(kStateUnavailable));
  if (failure_) return tl::unexpected(*failure_);
  tl::expected<T, std::string> r = tl::unexpected(std::string(kStateUnavailable));
  try {
    r = op();
  } catch (...) {
    // The operation stopped half-way; what the store holds is no longer known.
    poisoned_ = true;
    return tl::unexpected(std::string(kStateUnavailable));
  }
  if (!r) failure_ = r.error();
  return r;
}

Read AccountSecretStore::read(std::string_view name) {
  return guarded<std::optional<std::string>>([&]() -> Read {
    auto v = ops_.get(name);
    if (!v || name != kDeviceKeysEntry) return v;
    if (*v) {
      if (auto bad = account_store_decode(**v); !bad) return tl::unexpected(bad.error());
      return v;
    }
    // A stored session is never paired with a freshly made identity.
    auto token = ops_.get(kRefreshTokenEntry);
    if (!token) return tl::unexpected(token.error());
    if (*token) {
      secure_zero((*token)->data(), (*token)->size());
      return tl::unexpected(std::string(kNoIdentity));
    }
    return std::optional<std::string>();
  });
}

std::optional<std::string> AccountSecretStore::read_opt(std::string_view name) {
  auto v = read(name);
  return v ? *v : std::nullopt;
}

tl::expected<void, std::string> AccountSecretStore::write(std::string_view name, std::string_view text) {
  return guarded<void>([&] { return ops_.put(name, text); });
}

void AccountSecretStore::remove(std::string_view name) {
  (void)guarded<void>([&] { return ops_.remove(name); });
}

std::unique_ptr<account::SecretStore> account_store_new(KeystoreOps ops) {
  return std::make_unique<AccountSecretStore>(std::move(ops));
}

PinnedIdentityStore::PinnedIdentityStore(std::string device_keys, KeystoreOps ops)
    : device_keys_(std::move(device_keys)), inner_(std::move(ops)) {}

std::optional<std::string> PinnedIdentityStore::read_opt(std::string_view name) {
  if (name == kDeviceKeysEntry) return device_keys_;
  return inner_.read_opt(name);
}

Read PinnedIdentityStore::read(std::string_view name) {
  if (name == kDeviceKeysEntry) return std::optional<std::string>(device_keys_);
  return inner_.read(name);
}

tl::expected<void, std::string> PinnedIdentityStore::write(std::string_view name, std::string_view text) {
  if (name == kDeviceKeysEntry) return tl::unexpected(std::string(kIdentityPinned));
  return inner_.write(name, text);
}

void PinnedIdentityStore::remove(std::string_view name) {
  if (name == kDeviceKeysEntry) return;  // the OS entry stays
  inner_.remove(name);
}

tl::expected<std::unique_ptr<account::SecretStore>, std::string> account_store_load_identity(KeystoreOps ops) {
  using Out = tl::expected<std::unique_ptr<account::SecretStore>, std::string>;
  auto token = ops.get(kRefreshTokenEntry);
  if (!token) return tl::unexpected(token.error());
  if (!*token) return Out(nullptr);
  secure_zero((*token)->data(), (*token)->size());
  auto keys = ops.get(kDeviceKeysEntry);
  if (!keys) return tl::unexpected(keys.error());
  if (!*keys) return tl::unexpected(std::string(kNoIdentity));
  if (auto bad = account_store_decode(**keys); !bad) return tl::unexpected(bad.error());
  return Out(std::make_unique<PinnedIdentityStore>(std::move(**keys), std::move(ops)));
}

std::optional<std::string> PlainSecretStore::read_opt(std::string_view name) {
  auto v = ops_.get(name);
  return v ? *v : std::nullopt;
}

Read PlainSecretStore::read(std::string_view name) { return ops_.get(name); }

tl::expected<void, std::string> PlainSecretStore::write(std::string_view name, std::string_view text) {
  return ops_.put(name, text);
}

void PlainSecretStore::remove(std::string_view name) { (void)remove_checked(name); }

tl::expected<void, std::string> PlainSecretStore::remove_checked(std::string_view name) { return ops_.remove(name); }

}  // namespace quil::desktop
