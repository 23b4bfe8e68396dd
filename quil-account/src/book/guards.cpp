// The address-book guards, the signed-in-session guards and the reply-less authorised request.
#include "quil/account/book_session.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

// Steps 3 to 5 of the address-book guard, the session lock held by the caller: the signed-in account.
tl::expected<std::string, AccountError> guard_checks(AccountClient& c) {
  if (c.temporary.lock()->has_value()) return tl::unexpected(kind("busy"));
  if (auto key = book_device_key(c); !key) return tl::unexpected(key.error());
  return book_state_text(c);
}

// The address-book guard: its step runs with the session lock and the address-book lock held.
template <typename Step>
auto with_book_lock(AccountClient& c, std::string_view owner_text, Step step) -> decltype(step(std::string())) {
  auto g = book_owner_generation(c, owner_text);
  if (!g) return tl::unexpected(g.error());
  auto held = events_check_generation(c, *g);
  if (!held) return tl::unexpected(held.error());
  auto book = book_lock_take(c);
  if (!book) return tl::unexpected(book.error());
  auto account = guard_checks(c);
  if (!account) return tl::unexpected(account.error());
  return step(std::move(*account));
}

// The signed-in-session guard: its step runs with the session lock held. The view steps need no book key.
template <typename Step>
auto with_session(AccountClient& c, const SignedInContext& ctx, Step step) -> decltype(step()) {
  if (ctx.instance_id != c.instance_id) return tl::unexpected(kind("unauthorized"));
  auto held = events_check_generation(c, ctx.generation);
  if (!held) return tl::unexpected(held.error());
  auto account = book_state_text(c);
  if (!account) return tl::unexpected(account.error());
  if (*account != ctx.account_id) return tl::unexpected(kind("unauthorized"));
  auto token = c.store->read(kRefreshTokenEntry);
  if (!token) return tl::unexpected(kind("network"));
  if (!*token) return tl::unexpected(kind("unauthorized"));
  secure_zero(token->value().data(), token->value().size());
  return step();
}

tl::expected<bool, AccountError> view_step(const BookViewStep& step) {
  auto r = step ? step() : tl::expected<bool, std::string>(tl::unexpected(std::string("no view step")));
  // The step's own codes ("native-session-id-in-use", "view-closed", "network") reach the caller as kinds.
  if (!r) return tl::unexpected(kind(r.error()));
  return *r;
}

}  // namespace

tl::expected<BookLockHeld, AccountError> book_lock_take(AccountClient& c) {
  if (c.book_operation.exchange(true)) return tl::unexpected(kind("busy"));
  return BookLockHeld(c);
}

tl::expected<Key32, AccountError> book_device_key(AccountClient& c) {
  auto slot = c.book_key.lock();
  if (!*slot) return tl::unexpected(kind("device-pending"));
  return **slot;
}

tl::expected<BookSession, AccountError> book_session_keys(AccountClient& c, uint64_t g) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  auto key = book_device_key(c);
  if (!key) return tl::unexpected(key.error());
  auto account = book_state_text(c);
  if (!account) return tl::unexpected(account.error());
  return BookSession{*key, g, std::move(*account)};
}

tl::expected<std::string, AccountError> book_with_lock_a(AccountClient& c, std::string_view owner_text) {
  return with_book_lock(c, owner_text,
                        [](std::string account) -> tl::expected<std::string, AccountError> { return account; });
}

tl::expected<void, AccountError> book_with_lock_b(AccountClient& c, std::string_view owner_text) {
  return with_book_lock(c, owner_text, [](std::string) -> tl::expected<void, AccountError> { return {}; });
}

tl::expected<void, AccountError> book_with_lock_c(AccountClient& c, std::string_view owner_text,
                                                  std::string_view account_id) {
  return with_book_lock(c, owner_text, [account_id](std::string account) -> tl::expected<void, AccountError> {
    if (account != account_id) return tl::unexpected(kind("network"));
    return {};
  });
}

tl::expected<void, AccountError> book_with_lock_host_step(AccountClient& c, std::string_view owner_text,
                                                          const BookHostStep& step) {
  return with_book_lock(c, owner_text, [&step](std::string account) -> tl::expected<void, AccountError> {
    auto done = step(account);
    if (!done) return tl::unexpected(account_error_network(std::move(done.error())));
    return {};
  });
}

tl::expected<void, AccountError> book_session_check(AccountClient& c, const SignedInContext& ctx) {
  return with_session(c, ctx, []() -> tl::expected<void, AccountError> { return {}; });
}

tl::expected<bool, AccountError> book_session_register_view(AccountClient& c, const SignedInContext& ctx,
                                                            const BookViewStep& register_connect) {
  return with_session(c, ctx, [&] { return view_step(register_connect); });
}

tl::expected<bool, AccountError> book_session_native_proof(AccountClient& c, const SignedInContext& ctx,
                                                           const BookViewStep& connect) {
  return with_session(c, ctx, [&] { return view_step(connect); });
}

asio::awaitable<tl::expected<void, AccountError>> book_request_empty(AccountClient& c, std::string method,
                                                                     std::string path) {
  return client_authorised_empty(c, std::move(method), std::move(path), std::nullopt);
}

AccountError account_error_network(std::string failure) {
  secure_zero(failure.data(), failure.size());
  return account_error_network();
}

AccountError account_error_network_boxed(json::Error) { return account_error_network(); }

}  // namespace quil::account
