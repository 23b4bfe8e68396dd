#pragma once
// The OS credential store: one text per entry, under the service "Quilmar". On Linux the freedesktop
// Secret Service through libsecret, one item per entry with the attributes service="Quilmar" and
// entry=<name>.
//
// A locked matching item is a failure, never "absent": the lookup searches without unlocking and looks
// at each item's lock itself (a plain lookup would skip locked items and report nothing found). Without
// a D-Bus session or a Secret Service every call fails with the layer's description. Calls block; they
// never prompt.
//
//   auto v = keystore_get("account-refresh-token");  // present text / nullopt (absent) / error text
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::credentials {

inline constexpr std::string_view kService = "Quilmar";

tl::expected<std::optional<std::string>, std::string> keystore_get(std::string_view entry);
// Stores the text, replacing an earlier value.
tl::expected<void, std::string> keystore_put(std::string_view entry, std::string_view value);
// Removing an entry that does not exist succeeds; one still stored afterwards (a locked one) is a failure.
tl::expected<void, std::string> keystore_delete(std::string_view entry);
// The host mode's removal of its own entry; the same as keystore_delete.
inline tl::expected<void, std::string> keystore_delete_2(std::string_view entry) { return keystore_delete(entry); }

}  // namespace quil::credentials
