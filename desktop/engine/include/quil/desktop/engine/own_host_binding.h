#pragma once
// The own-host binding: this computer as an entry of the signed-in account's own address book. The
// answer carries what the account's other devices need to reach it with nobody at it: the host key,
// the discovery secret of the account's owner binding, the name, the platform, the incoming mode and
// the access facts ({"ok":true,"binding":B}; B null when no binding can be made here).
//
//   json::Value answer = own_host_binding_run(client, engine, owner_text, floors);   // blocks: a pool step
//
// Where the host runs decides the path. Without the host service the desktop hosts: under the Engine's
// host lock the binding is written to the host folder's "owner-bindings.json" (a new account's entry
// with a fresh secret; an entry's secret never changes), becomes the running host's binding, joins its
// discovery keys and takes the account side's access revision. With the host service the worker holds
// the binding: the "owner_binding" command goes over the link and its reply (15 s on the clock seam)
// is passed on; the worker's report of its grant owner is then adopted.
//
// Lock order in process: the Engine's host lock, then the account client's session lock (held while
// the file is read and written), then the host's main lock alone and briefly.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/base/json.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/native.h"
#include "quil/records/host/store_records.h"

namespace quil::desktop {

// The owner's key would take the discovery set past 80 keys beyond this many pair keys.
inline constexpr size_t kOwnBindingMaxPairKeys = 79;

// Host key text -> the access revision the address book holds for it (plus one when conflicted).
using AccessFloors = std::map<std::string, uint64_t, std::less<>>;
// The front end's `access_floors`: missing or null is none; otherwise an object of non-negative
// integers, or the argument check's text.
tl::expected<AccessFloors, std::string> own_host_access_floors(const json::Value* value);

// The owner binding of the signed-in owner for `host_key` in the host folder's "owner-bindings.json",
// made or found under the address-book guards ("unauthorized", "busy", "device-pending"); a failure
// of the binding step itself is "network".
tl::expected<host::Entry, account::AccountError> book_with_lock_owner_binding(account::AccountClient& c,
                                                                              std::string_view owner, HostState& host,
                                                                              std::string_view host_key);

// The command's answer, through the host service's link when the process has one, else in process.
json::Value own_host_binding_run(account::AccountClient& c, Engine& engine, std::string_view owner,
                                 const AccessFloors& floors);

}  // namespace quil::desktop
