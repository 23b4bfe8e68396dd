#pragma once
// The desktop's credential stores, the `SecretStore`s handed to the account client.
//
//   AccountSecretStore   the OS store behind one lock, remembering its first failure: once an
//                        operation failed, every later one answers that text and the OS is not asked.
//                        "device-keys" is checked on reading (strict base64 of 64 bytes), and is never
//                        reported absent while a refresh token is stored.
//   PinnedIdentityStore  serves the "device-keys" text read at start from memory (never rewritten,
//                        never removed) and passes every other entry to an AccountSecretStore.
//   PlainSecretStore     the host-service link's store: no lock, nothing remembered.
//
// The OS calls come in as `KeystoreOps`, so the stores' rules are tested over a memory store with
// injected faults; `os_keystore()` is the real credential store.
//
//   auto loaded = account_store_load_identity();   // none, a PinnedIdentityStore, or an error text
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/account/secret_store.h"

namespace quil::desktop {

using account::kRefreshTokenEntry;
inline constexpr std::string_view kStateUnavailable = "credential storage state unavailable";
inline constexpr std::string_view kIdentityInvalid = "stored device identity is invalid";
inline constexpr std::string_view kNoIdentity = "stored account has no device identity";
inline constexpr std::string_view kIdentityPinned = "an existing device identity cannot be replaced";

struct KeystoreOps {
  std::function<tl::expected<std::optional<std::string>, std::string>(std::string_view)> get;
  std::function<tl::expected<void, std::string>(std::string_view, std::string_view)> put;
  std::function<tl::expected<void, std::string>(std::string_view)> remove;
  // Asks the system to unlock the password storage (its own prompt, waited for); empty: nothing to ask.
  std::function<tl::expected<void, std::string>()> unlock;
};
KeystoreOps os_keystore();

// Nothing, or "stored device identity is invalid": strict standard base64 of exactly 64 bytes.
tl::expected<void, std::string> account_store_decode(std::string_view text);

class AccountSecretStore final : public account::SecretStore {
public:
  explicit AccountSecretStore(KeystoreOps ops = os_keystore());
  std::optional<std::string> read_opt(std::string_view name) override;
  tl::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  tl::expected<void, std::string> write(std::string_view name, std::string_view text) override;
  void remove(std::string_view name) override;

private:
  template <typename T, typename Op>
  tl::expected<T, std::string> guarded(Op op);

  KeystoreOps ops_;
  std::mutex m_;
  bool poisoned_ = false;  // a holder of m_ stopped abnormally
  std::optional<std::string> failure_;
};

std::unique_ptr<account::SecretStore> account_store_new(KeystoreOps ops = os_keystore());

class PinnedIdentityStore final : public account::SecretStore {
public:
  PinnedIdentityStore(std::string device_keys, KeystoreOps ops = os_keystore());
  std::optional<std::string> read_opt(std::string_view name) override;
  tl::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  tl::expected<void, std::string> write(std::string_view name, std::string_view text) override;
  void remove(std::string_view name) override;

private:
  const std::string device_keys_;
  AccountSecretStore inner_;
};

// At start: none when no refresh token is stored; else the stored identity pinned, or an error text.
tl::expected<std::unique_ptr<account::SecretStore>, std::string> account_store_load_identity(
    KeystoreOps ops = os_keystore());

// The host-service link's store over the OS store, with no lock and no remembered failure.
class PlainSecretStore final : public account::SecretStore {
public:
  explicit PlainSecretStore(KeystoreOps ops = os_keystore()) : ops_(std::move(ops)) {}
  std::optional<std::string> read_opt(std::string_view name) override;   // keystore_read_secret
  tl::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  tl::expected<void, std::string> write(std::string_view name, std::string_view text) override;  // keystore_put
  void remove(std::string_view name) override;
  // The removal with the store's failure (an absent entry is none): a caller whose promise is that
  // the entry is gone says so only when it is.
  tl::expected<void, std::string> remove_checked(std::string_view name);

private:
  KeystoreOps ops_;
};

}  // namespace quil::desktop
