// The owner text handed to the front end, the signed-in account id, and the pending two-factor step
// with the window that guards it.
#include <cstdio>

#include "quil/account/client.h"
#include "quil/base/clock.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

std::string owner_text_at(const AccountClient& c, uint64_t generation) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(generation));
  return c.instance_id + "-" + hex;
}

}  // namespace

std::string book_owner_text(AccountClient& c) { return owner_text_at(c, *c.session.lock()); }

tl::expected<uint64_t, AccountError> book_owner_generation(AccountClient& c, std::string_view owner_text) {
  auto held = c.session.lock();
  if (owner_text_at(c, *held) != owner_text) return tl::unexpected(kind("unauthorized"));
  return *held;
}

tl::expected<void, AccountError> book_owner_check(AccountClient& c, std::string_view owner_text) {
  auto g = book_owner_generation(c, owner_text);
  if (!g) return tl::unexpected(g.error());
  return {};
}

tl::expected<std::string, AccountError> book_state_text(AccountClient& c) {
  auto o = c.owner.lock();
  if (!*o) return tl::unexpected(kind("unauthorized"));
  return **o;
}

// ---- the pending two-factor step

void crypto_pending_clear(PendingSlot& slot) {
  ++slot.clear_count;
  if (!slot.step) return;
  slot.step->secret.clear();  // wipes what it held
  slot.step.reset();
}

tl::expected<SecretBytes, AccountError> mfa_pending_matches(PendingSlot& slot, std::string_view pending,
                                                            std::string_view account) {
  if (!slot.step) return tl::unexpected(kind("expired"));
  if (mono_us() >= slot.step->deadline_us || slot.step->account != account) {
    crypto_pending_clear(slot);
    return tl::unexpected(kind("expired"));
  }
  if (slot.step->pending != pending) return tl::unexpected(kind("expired"));  // the slot stays for the right id
  return slot.step->secret;
}

void drop_pending_sign_in(QrSlot& slot) {
  slot.pending.reset();
  slot.taken.reset();
}

tl::expected<MfaWindow, AccountError> mfa_window_open(AccountClient& c, uint64_t g) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  auto o = c.owner.lock();
  if (!*o) return tl::unexpected(kind("unauthorized"));
  auto p = c.pending.lock();
  return MfaWindow{g, **o, p->clear_count, mono_us() + kMfaWindowUs};
}

tl::expected<void, AccountError> mfa_check_pending(AccountClient& c, const MfaWindow& w) {
  auto held = c.session.lock();
  auto o = c.owner.lock();
  auto p = c.pending.lock();
  const bool holds = *held == w.session_generation && *o && **o == w.owner &&
                     p->clear_count == w.pending_counter && mono_us() < w.deadline_us;
  if (!holds) return tl::unexpected(kind("expired"));
  return {};
}

}  // namespace quil::account
