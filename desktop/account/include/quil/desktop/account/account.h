#pragma once
// The desktop's account state: the service address, what became of the OS credential store at start,
// the one `AccountClient` (made at most once, then kept for the program's life), and the temporary
// identity lent to an assistance session.
//
//   auto account = account_setup();                       // once, at start
//   auto client = account_require_client(*account);       // the gate of every account command
//   if (!client) return command_error_text(client.error());
//
// At start a client is made only when a refresh token and a usable device identity are stored; else the
// state "awaits" an explicit sign-in, whose credential-storage retry (on the blocking pool) opens the
// store and makes the client. While a temporary identity is held the client is parked: the gate says
// "temporary_identity_busy" and `account_ready_client` gives none.
//
// Locks, in this order only: `retry_lock` (only tried), `storage_generation`, `temporary_identity`,
// `storage_error`; the client cell has its own short lock, never held while another is taken.
// Failures are plain texts (the table in the fixed texts below), passed to the front end as they stand.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/base/json.h"
#include "quil/desktop/account/stores.h"

namespace quil::desktop {

inline constexpr std::string_view kAppVersion = "1.0.59";
inline constexpr std::string_view kDefaultApiBase = "https://api.quilmar.app";

inline constexpr std::string_view kTemporaryIdentityBusy = "temporary_identity_busy";
inline constexpr std::string_view kNotConfigured = "the account service is not configured";
inline constexpr std::string_view kAwaitingSignIn = "account storage awaits explicit sign-in";
inline constexpr std::string_view kRetryBusy = "credential_storage_retry_busy";
inline constexpr std::string_view kRetryCancelled = "credential_storage_retry_cancelled";
inline constexpr std::string_view kAlreadyReady = "credential_storage_already_ready";
inline constexpr std::string_view kTemporaryIdentityStale = "temporary_identity_stale";
inline constexpr std::string_view kTemporaryStorageUnavailable = "temporary_identity_storage_unavailable";
inline constexpr std::string_view kRetryWorkerFailed = "credential storage retry worker failed: ";

// "Secure credential storage is unavailable: <reason>. Try again to unlock your system keyring."
std::string account_storage_message(std::string_view reason);

// TERVANE_API_URL, else the built-in address; trimmed, trailing "/" removed; none when nothing remains.
// Read afresh at every call.
std::optional<std::string> config_api_base_url();
// The updater plug-in's public key from the configuration's plug-in settings (an object keyed by
// plug-in name): "updater"."pubkey" as a text, trimmed; none when missing, not a text or blank.
std::optional<std::string> config_updater_pubkey(const json::Value& plugins);

enum class StorageState { not_configured, awaiting, ready };

// What the state is built with; the defaults are the product's, tests hand in a memory keystore.
struct AccountSettings {
  KeystoreOps keystore = os_keystore();
  account::ApiSettings api = account::ApiSettings::from_env();
};

struct TemporaryIdentity {
  std::string id;
  uint64_t counter = 0;  // `storage_generation` just after it began
};

struct TemporaryIdentityLease {
  std::string id;
  std::optional<account::ClientIdentityLease> saved;  // none: begun while no client existed
  std::shared_ptr<const int> account_token;            // the issuing Account's lease token
  uint64_t counter = 0;
};

class Account {
public:
  Account(StorageState storage, std::string api_base, std::optional<std::string> storage_error,
          std::shared_ptr<account::AccountClient> client, AccountSettings settings);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const StorageState storage;
  const std::string api_base;  // kept for a client made later (awaiting only)
  account::Guarded<std::optional<std::string>> storage_error;
  const std::shared_ptr<const int> lease_token = std::make_shared<const int>(0);
  account::Guarded<uint64_t> storage_generation;
  account::Guarded<std::optional<TemporaryIdentity>> temporary_identity;
  std::mutex retry_lock;  // only ever tried
  const AccountSettings settings;

  // The set-once client cell.
  std::shared_ptr<account::AccountClient> client() const;
  // Puts `c` in when empty; false when a client was there already (the cell keeps its own).
  bool install(std::shared_ptr<account::AccountClient> c);

private:
  mutable std::mutex cell_m_;
  std::shared_ptr<account::AccountClient> client_;
};

std::unique_ptr<Account> account_setup(AccountSettings settings = {});

tl::expected<std::shared_ptr<account::AccountClient>, std::string> account_require_client(Account& a);
std::shared_ptr<account::AccountClient> account_ready_client(Account& a);
bool account_storage_status(Account& a);
uint64_t account_storage_generation(Account& a);
void account_bump_storage_generation(Account& a);

// One attempt to open the credential store and make the client. It blocks: call it where blocking is
// allowed (the storage-retry worker runs it on the blocking pool).
tl::expected<void, std::string> account_retry_storage(Account& a, uint64_t generation,
                                                      std::optional<std::filesystem::path> cache_dir);

// What the retry worker needs of the app: the state, the runtime's pool for blocking work and the
// resolver of the application's cache folder.
struct AccountApp {
  Account& account;
  asio::any_io_executor blocking;
  std::function<tl::expected<std::filesystem::path, std::string>()> cache_dir;
};
asio::awaitable<tl::expected<void, std::string>> account_storage_retry_worker(AccountApp app);

tl::expected<TemporaryIdentityLease, std::string> account_begin_temporary_identity(Account& a, std::string_view id);
tl::expected<void, std::string> account_end_temporary_identity(Account& a, const TemporaryIdentityLease& lease);

// {"mac","windows","linux"}: base + "/v1/app/download/<name>"; null without a service address.
json::Value account_download_links();
// {"ok":true} while the owner text is the signed-in owner's, else the error's front-end form.
tl::expected<json::Value, std::string> account_book_check_owner(Account& a, std::string_view owner);

}  // namespace quil::desktop
