#include "quil/desktop/account/account.h"

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "quil/account/book_session.h"

namespace quil::desktop {

namespace {

using account::AccountClient;

tl::expected<std::shared_ptr<AccountClient>, std::string> make_client(const std::string& base,
                                                                      std::unique_ptr<account::SecretStore> store,
                                                                      const AccountSettings& s) {
  auto c = account::client_create(base, std::move(store), kAppVersion, s.api);
  // A sign-in that brings the book key checks it against the key this device trusted before.
  if (c) account::book_install_continuity(**c);
  return c;
}

// The three checks of a retry, under `storage_generation` then `temporary_identity`.
tl::expected<void, std::string> retry_check(Account& a, uint64_t generation) {
  auto g = a.storage_generation.lock();
  if (*g != generation) return tl::unexpected(std::string(kRetryCancelled));
  if (a.temporary_identity.lock()->has_value()) return tl::unexpected(std::string(kTemporaryIdentityBusy));
  return {};
}

}  // namespace

std::string account_storage_message(std::string_view reason) {
  return "Secure credential storage is unavailable: " + std::string(reason) +
         ". Try again to unlock your system keyring.";
}

namespace {

// The text without white space at either end; none when nothing is left.
std::optional<std::string_view> config_trimmed(std::string_view v) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  return v.substr(first, v.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<std::string> config_api_base_url() {
  const char* env = std::getenv("TERVANE_API_URL");
  auto t = config_trimmed(env ? std::string_view(env) : kDefaultApiBase);
  if (!t) return std::nullopt;
  std::string_view v = *t;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> config_updater_pubkey(const json::Value& plugins) {
  const json::Value* updater = plugins.find("updater");
  const json::Value* key = updater ? updater->find("pubkey") : nullptr;
  if (!key || !key->is_string()) return std::nullopt;
  auto t = config_trimmed(key->as_string());
  if (!t) return std::nullopt;
  return std::string(*t);
}

Account::Account(StorageState s, std::string base, std::optional<std::string> error,
                 std::shared_ptr<AccountClient> c, AccountSettings st)
    : storage(s), api_base(std::move(base)), storage_error(std::move(error)), settings(std::move(st)),
      client_(std::move(c)) {}

std::shared_ptr<AccountClient> Account::client() const {
  std::lock_guard lk(cell_m_);
  return client_;
}

bool Account::install(std::shared_ptr<AccountClient> c) {
  std::lock_guard lk(cell_m_);
  if (client_) return false;
  client_ = std::move(c);
  return true;
}

std::unique_ptr<Account> account_setup(AccountSettings settings) {
  auto base = config_api_base_url();
  if (!base) return std::make_unique<Account>(StorageState::not_configured, "", std::nullopt, nullptr, std::move(settings));
  auto loaded = account_store_load_identity(settings.keystore);
  if (!loaded)
    return std::make_unique<Account>(StorageState::awaiting, *base, account_storage_message(loaded.error()), nullptr,
                                     std::move(settings));
  if (!*loaded) return std::make_unique<Account>(StorageState::awaiting, *base, std::nullopt, nullptr, std::move(settings));
  auto client = make_client(*base, std::move(*loaded), settings);
  if (!client)
    return std::make_unique<Account>(StorageState::awaiting, *base, account_storage_message(client.error()), nullptr,
                                     std::move(settings));
  return std::make_unique<Account>(StorageState::ready, "", std::nullopt, std::move(*client), std::move(settings));
}

tl::expected<std::shared_ptr<AccountClient>, std::string> account_require_client(Account& a) {
  if (a.temporary_identity.lock()->has_value()) return tl::unexpected(std::string(kTemporaryIdentityBusy));
  if (auto c = account_ready_client(a)) return c;
  if (a.storage != StorageState::awaiting) return tl::unexpected(std::string(kNotConfigured));
  auto e = a.storage_error.lock();
  if (!*e) return tl::unexpected(std::string(kAwaitingSignIn));
  return tl::unexpected(**e);
}

std::shared_ptr<AccountClient> account_ready_client(Account& a) {
  auto t = a.temporary_identity.lock();
  if (t->has_value()) return nullptr;
  return a.client();
}

bool account_storage_status(Account& a) {
  if (a.temporary_identity.lock()->has_value()) return false;
  if (a.client() || a.storage != StorageState::awaiting) return false;
  return !a.storage_error.lock()->has_value();
}

uint64_t account_storage_generation(Account& a) { return *a.storage_generation.lock(); }
void account_bump_storage_generation(Account& a) { ++*a.storage_generation.lock(); }

tl::expected<void, std::string> account_retry_storage(Account& a, uint64_t generation,
                                                      std::optional<std::filesystem::path> cache_dir) {
  if (auto ok = retry_check(a, generation); !ok) return ok;
  if (a.client()) return {};
  std::unique_lock retrying(a.retry_lock, std::try_to_lock);
  if (!retrying) return tl::unexpected(std::string(kRetryBusy));
  if (auto ok = retry_check(a, generation); !ok) return ok;
  if (a.client()) return {};
  // A locked password storage is what a retry is for: the system is asked to unlock it, with its own
  // prompt, while this retry holds the lock (a second press waits for no second prompt). The store is
  // opened whatever the answer: what is still locked then says so. Without an account service there
  // is no account to open, but the storage still keeps this computer's permanent password: it is
  // unlocked all the same, and the answer stays that no account service is set up.
  if (a.settings.keystore.unlock) (void)a.settings.keystore.unlock();
  if (a.storage != StorageState::awaiting) return tl::unexpected(std::string(kNotConfigured));
  if (auto ok = retry_check(a, generation); !ok) return ok;
  // Opening the store: creating the client reads or creates the device identity.
  auto client = make_client(a.api_base, account_store_new(a.settings.keystore), a.settings);
  if (!client) {
    std::string m = account_storage_message(client.error());
    *a.storage_error.lock() = m;
    return tl::unexpected(std::move(m));
  }
  if (cache_dir) account::client_set_cache_dir(**client, std::move(*cache_dir));
  // From the last check to the install the generation stays locked: no temporary identity can begin
  // and no sign-out can advance it in between.
  auto g = a.storage_generation.lock();
  if (*g != generation) return tl::unexpected(std::string(kRetryCancelled));
  if (a.temporary_identity.lock()->has_value()) return tl::unexpected(std::string(kTemporaryIdentityBusy));
  if (!a.install(std::move(*client))) return tl::unexpected(std::string(kAlreadyReady));
  return {};
}

namespace {

// The blocking part of the retry worker, run on the blocking pool.
asio::awaitable<tl::expected<void, std::string>> retry_job(AccountApp app, uint64_t generation) {
  auto dir = app.cache_dir ? app.cache_dir() : tl::expected<std::filesystem::path, std::string>(std::filesystem::path());
  tl::expected<void, std::string> out;
  if (!dir) out = tl::unexpected(dir.error());
  else out = account_retry_storage(app.account, generation, app.cache_dir ? std::optional(*dir) : std::nullopt);
  co_return out;
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> account_storage_retry_worker(AccountApp app) {
  const uint64_t generation = account_storage_generation(app.account);
  tl::expected<void, std::string> out;
  try {
    out = co_await asio::co_spawn(app.blocking, retry_job(app, generation), asio::use_awaitable);
  } catch (const std::exception& e) {
    out = tl::unexpected(std::string(kRetryWorkerFailed) + e.what());
  }
  co_return out;
}

tl::expected<TemporaryIdentityLease, std::string> account_begin_temporary_identity(Account& a, std::string_view id) {
  if (id.empty() || id.size() > 256) return tl::unexpected(std::string("bad-request"));
  auto g = a.storage_generation.lock();
  auto t = a.temporary_identity.lock();
  if (t->has_value()) return tl::unexpected(std::string(kTemporaryIdentityBusy));
  std::optional<account::ClientIdentityLease> saved;
  if (auto c = a.client()) {
    auto lease = account::client_use_temporary_identity(*c, id);
    if (!lease) return tl::unexpected(lease.error().kind);
    saved = std::move(*lease);
  } else if (a.storage != StorageState::awaiting || a.storage_error.lock()->has_value()) {
    return tl::unexpected(std::string(kTemporaryStorageUnavailable));
  }
  const uint64_t counter = ++*g;
  *t = TemporaryIdentity{std::string(id), counter};
  return TemporaryIdentityLease{std::string(id), std::move(saved), a.lease_token, counter};
}

tl::expected<void, std::string> account_end_temporary_identity(Account& a, const TemporaryIdentityLease& lease) {
  auto g = a.storage_generation.lock();
  auto t = a.temporary_identity.lock();
  // The same handle, not an equal one: a lease of another Account never matches.
  if (lease.account_token != a.lease_token || !t->has_value() || (*t)->id != lease.id ||
      (*t)->counter != lease.counter)
    return tl::unexpected(std::string(kTemporaryIdentityStale));
  if (lease.saved) {
    auto c = a.client();
    if (!c) return tl::unexpected(std::string(kTemporaryIdentityStale));
    if (auto back = account::client_restore_identity(*c, *lease.saved); !back) return tl::unexpected(back.error().kind);
  }
  t->reset();
  ++*g;
  return {};
}

json::Value account_download_links() {
  auto base = config_api_base_url();
  if (!base) return json::Value();
  json::Value links;
  for (const char* name : {"mac", "windows", "linux"}) links.set(name, *base + "/v1/app/download/" + name);
  return links;
}

tl::expected<json::Value, std::string> account_book_check_owner(Account& a, std::string_view owner) {
  auto c = account_require_client(a);
  if (!c) return tl::unexpected(c.error());
  return account::api_result_to_json_2(account::book_owner_check(**c, owner));
}

}  // namespace quil::desktop
