#pragma once
// The address book's view of one unchanged account session, and this device's address-book key.
//
// Guards. The front end holds the owner text (instance id "-" generation) and hands it back with every
// address-book command; the guards check it, the generation, the temporary identity, the device's book
// key and the signed-in account, and run their step with the session lock and the address-book lock
// held. A load or a save holds the address-book lock for its whole run, so a guard or another
// operation meanwhile answers "busy" without waiting:
//
//   auto account = book_with_lock_a(client, owner_text);          // "unauthorized" / "busy" / "device-pending"
//   auto flag = book_session_register_view(client, ctx, [&] { return register_view(...); });
//
// A reply-less authorised request counts only while the session that sent it is still current:
//
//   co_await book_request_empty(client, "POST", "/v1/devices/" + api_path_value(id) + "/remove");
//
// The book key. GET "/v1/keys" tells this device's status and the key wrapped to it. The first key a
// device unwraps for an account (at one account server) is trusted on first use: its fingerprint and
// the highest book version seen go into the credential entry "book-trust-<digest>", and the device's
// highest accepted version into "address-book-version" ("<account>:<version>"). From then on another
// key is "damaged", and so is a strict version below what was recorded. Entries that do not read are
// "damaged" and are never overwritten by a failed check; a failing store is "network".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/base/json.h"
#include "quil/records/account/book.h"

namespace quil::account {

// ---- guards

struct BookSession {
  Key32 book_key;
  uint64_t generation = 0;
  std::string account_id;
};
using SignedInContext = SignedInAccount;

// A native view step run under the session guard: its flag, or its failure text.
using BookViewStep = std::function<tl::expected<bool, std::string>()>;

// The client's address-book lock while it lives (see `AccountClient::book_operation`); it may be
// held across the awaits of one operation.
class BookLockHeld {
public:
  explicit BookLockHeld(AccountClient& c) : c_(&c) {}
  BookLockHeld(BookLockHeld&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  BookLockHeld& operator=(BookLockHeld&&) = delete;
  ~BookLockHeld() {
    if (c_) c_->book_operation.store(false);
  }

private:
  AccountClient* c_;
};
// Takes the address-book lock, or "busy" at once while another address-book operation holds it.
tl::expected<BookLockHeld, AccountError> book_lock_take(AccountClient& c);

tl::expected<Key32, AccountError> book_device_key(AccountClient& c);
tl::expected<BookSession, AccountError> book_session_keys(AccountClient& c, uint64_t g);

tl::expected<std::string, AccountError> book_with_lock_a(AccountClient& c, std::string_view owner_text);
tl::expected<void, AccountError> book_with_lock_b(AccountClient& c, std::string_view owner_text);
// "network" when `account_id` is not the signed-in account.
tl::expected<void, AccountError> book_with_lock_c(AccountClient& c, std::string_view owner_text,
                                                  std::string_view account_id);

// A step on this computer's own host for the signed-in owner of the address book (the own-host
// binding): the address-book guard's checks, then the step with the session lock held and the owner's
// account id. A step's failure is "network" (its text is dropped).
using BookHostStep = std::function<tl::expected<void, std::string>(const std::string& account_id)>;
tl::expected<void, AccountError> book_with_lock_host_step(AccountClient& c, std::string_view owner_text,
                                                          const BookHostStep& step);

tl::expected<void, AccountError> book_session_check(AccountClient& c, const SignedInContext& ctx);
tl::expected<bool, AccountError> book_session_register_view(AccountClient& c, const SignedInContext& ctx,
                                                            const BookViewStep& register_connect);
tl::expected<bool, AccountError> book_session_native_proof(AccountClient& c, const SignedInContext& ctx,
                                                           const BookViewStep& connect);

asio::awaitable<tl::expected<void, AccountError>> book_request_empty(AccountClient& c, std::string method,
                                                                     std::string path);

// Foreign failures taken over as "network" (their texts are dropped).
AccountError account_error_network(std::string failure);
AccountError account_error_network_boxed(json::Error failure);

// ---- the book key, its continuity and versions

inline constexpr std::string_view kTrustEntryPrefix = "book-trust-";

std::string book_key_fingerprint(std::string_view service_address, std::string_view account_id,
                                 std::span<const uint8_t, 32> key);
std::string book_trust_entry_name(std::string_view service_address, std::string_view account_id);

asio::awaitable<tl::expected<KeyStoreStatus, AccountError>> book_fetch_device_key(AccountClient& c, uint64_t g);
// The reply of GET "/v1/keys" applied for generation `g` (the second half of the fetch).
tl::expected<KeyStoreStatus, AccountError> book_apply_keys(AccountClient& c, uint64_t g, const Keys& keys);

tl::expected<void, AccountError> book_key_continuity(AccountClient& c, std::string_view account_id,
                                                     std::span<const uint8_t, 32> key, bool strict, int64_t version);
// Makes the client's continuity hook this check (the sign-in adoption calls it).
void book_install_continuity(AccountClient& c);
tl::expected<void, AccountError> book_accept_version(AccountClient& c, std::string_view account_id, int64_t version);
tl::expected<int64_t, AccountError> book_known_version(AccountClient& c, std::string_view account_id);
tl::expected<int64_t, AccountError> book_stored_version(SecretStore& store, std::string_view account_id);
tl::expected<std::optional<Trust>, AccountError> book_stored_trust(AccountClient& c, std::string_view account_id);
tl::expected<std::optional<int64_t>, AccountError> book_stored_trust_version(AccountClient& c,
                                                                             std::string_view account_id);

}  // namespace quil::account
