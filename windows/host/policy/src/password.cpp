// The permanent password: applied to the running engine, confirmed, stored sealed in
// unattended.bin, and rolled back as a whole when any step fails, so the engine, the copy in memory
// and the file change together or not at all.
#include <cstring>

#include "quil/host/policy/policy.h"
#include "quil/host/worker_state.h"

namespace quil::host {
namespace {

constexpr const char* kUnavailable = "host-password-unavailable";
constexpr const char* kSaveFailed = "host-password-save-failed";
constexpr const char* kInvalid = "password-invalid";
// The engine keeps at most this many bytes of a password; a longer one could never log in.
constexpr size_t kMaxPasswordBytes = 127;
constexpr size_t kMinPasswordChars = 12;

using Password = std::optional<SecretBytes>;

struct PasswordContext {
  WorkerState& w;
  HostEngine* engine;
};

bool apply_host_password(const PasswordContext& c, const Password& pw) {
  if (!pw) return c.w.engine_ops->set_password(c.engine, nullptr) == 0;
  SecretBytes text(pw->size() + 1);  // zero-ended copy, wiped when it goes
  if (!pw->empty()) std::memcpy(text.data(), pw->data(), pw->size());
  text.data()[pw->size()] = 0;
  return c.w.engine_ops->set_password(c.engine, reinterpret_cast<const char*>(text.data())) == 0;
}

bool consistent(const PasswordContext& c, const Password& pw) {
  const int state = c.w.engine_ops->has_password(c.w.engine_ops->endpoint(c.engine));
  return pw ? state == 1 : state == 0;
}

bool store_host_password(const PasswordContext& c, const Password& pw) {
  if (pw)
    return unattended_save(c.w.state_folder,
                           std::string_view(reinterpret_cast<const char*>(pw->data()), pw->size()));
  return unattended_remove(c.w.state_folder).has_value();
}

// Back to the previous password; when that does not hold either, no password rather than the
// rejected one.
void rollback(const PasswordContext& c, const Password& previous) {
  if (apply_host_password(c, previous) && consistent(c, previous)) return;
  (void)apply_host_password(c, std::nullopt);
}

PasswordResult failed(const char* code) { return PasswordResult{std::string(code), false}; }

PasswordResult password_command(const PasswordContext& c, const Password& pw, const Password& previous) {
  if (pw && !password_acceptable(std::string_view(reinterpret_cast<const char*>(pw->data()), pw->size())))
    return failed(kInvalid);
  if (!apply_host_password(c, pw)) return failed(kUnavailable);
  if (!consistent(c, pw)) {
    rollback(c, previous);
    return failed(kUnavailable);
  }
  if (!store_host_password(c, pw)) {
    rollback(c, previous);
    return failed(kSaveFailed);
  }
  if (!consistent(c, pw)) {
    // The file already holds the new state: put it back as it was, then the engine, so that a
    // failure answered to the app leaves nothing changed.
    (void)store_host_password(c, previous);
    rollback(c, previous);
    return failed(kUnavailable);
  }
  return PasswordResult{std::nullopt, pw.has_value()};
}

}  // namespace

bool password_acceptable(std::string_view text) {
  if (text.size() > kMaxPasswordBytes || text.find('\0') != std::string_view::npos) return false;
  size_t chars = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++chars;  // one per scalar value: continuation bytes do not count
  return chars >= kMinPasswordChars;
}

PasswordResult bridge_password_apply(WorkerState& w, const Password& password) {
  if (password &&
      !password_acceptable(std::string_view(reinterpret_cast<const char*>(password->data()), password->size())))
    return failed(kInvalid);
  std::lock_guard access(w.access_lock);
  std::lock_guard settings(w.settings_lock);
  if (w.temporary || w.assistance_in_force.load()) return failed(kUnavailable);
  auto borrow = w.engine_gate.borrow();
  if (!borrow) return failed(kUnavailable);
  Password previous;
  {
    std::lock_guard g(w.bridge_lock);
    previous = w.bridge.permanent_password;
  }
  const PasswordResult result = password_command(PasswordContext{w, borrow->engine()}, password, previous);
  std::optional<std::string> account;
  {
    std::lock_guard g(w.bridge_lock);
    if (!result.error) w.bridge.permanent_password = password;
    w.bridge.policy_dirty = true;
    account = w.bridge.policy_account;
  }
  if (account) (void)bridge_apply_pair_policy(w, *account, 0);
  bridge_send_status(w);
  return result;
}

json::Value bridge_password_result_event(WorkerState& w, const ReplyAddress& to, const PasswordResult& r) {
  json::Value e;
  e.set("t", "password_result");
  e.set("command_id", to.command_id);
  e.set("connection_generation", to.connection_generation);
  e.set("enabled", r.error ? bridge_engine_has_password(w) == 1 : r.enabled);
  if (r.error) e.set("error", *r.error);
  return e;
}

}  // namespace quil::host
