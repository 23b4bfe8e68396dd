#pragma once
// The OS credential store: one text per entry, under the service "Quilmar". On Linux the freedesktop
// Secret Service through libsecret, one item per entry with the attributes service="Quilmar" and
// entry=<name>.
//
// A locked matching item is a failure, never "absent": the lookup searches without unlocking and looks
// at each item's lock itself (a plain lookup would skip locked items and report nothing found). Without
// a D-Bus session or a Secret Service every call fails with the layer's description. Calls block; only
// keystore_unlock prompts.
//
//   auto v = keystore_get("account-refresh-token");  // present text / nullopt (absent) / error text
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::credentials {

inline constexpr std::string_view kService = "Quilmar";
// The end of the failure text of an entry that is stored but locked away.
inline constexpr std::string_view kLocked = "the entry is locked";

inline bool is_locked_failure(std::string_view failure) {
  return failure.size() >= kLocked.size() && failure.substr(failure.size() - kLocked.size()) == kLocked;
}

tl::expected<std::optional<std::string>, std::string> keystore_get(std::string_view entry);
// Stores the text, replacing an earlier value.
tl::expected<void, std::string> keystore_put(std::string_view entry, std::string_view value);
// Removing an entry that does not exist succeeds; one still stored afterwards (a locked one) is a failure.
tl::expected<void, std::string> keystore_delete(std::string_view entry);
// Asks the Secret Service to unlock where this program's entries are: every locked item of the service
// "Quilmar" and the default collection (where new entries go). The service shows its own prompt and
// the call waits for the person's answer, two minutes at most; nothing locked asks nothing. A dismissed
// prompt, or one given up, is a failure.
tl::expected<void, std::string> keystore_unlock();
// For the program's quit: the unlocks waiting on a prompt end now (their prompts dismissed) and later
// ones fail at once, so that nothing waits on a person after the quit.
void keystore_unlocks_end();
// The host mode's removal of its own entry; the same as keystore_delete.
inline tl::expected<void, std::string> keystore_delete_2(std::string_view entry) { return keystore_delete(entry); }

}  // namespace quil::credentials
