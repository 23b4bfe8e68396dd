#pragma once
// The device policy as the worker uses it: the view the app lists, the viewer check behind the
// engine's admission callback, the hand-over of an automatic admission to the request the engine
// reports next, and the two stores that feed the check: the ticket key cache (ticket-keys.json)
// and the account's device blocks ("device-blocks-" + SHA-256 hex of the account id + ".json").
//
// The check only compares in memory and verifies at most one signature; it never touches files.
// Order of its tests: blocked key, host id, ticket, device blocks held, blocks match, blocks' keys,
// activated, password login, ticket verified, agent, owner/host/grants known, enabled grant.
//
//   ViewerDecision d = device_policy_check_viewer({.activated = true, .owner = &acct, ...}, info);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex/engine.h"
#include "quil/base/json.h"
#include "quil/host/access/device_grants.h"

namespace quil::host {

// ---- the view ----

// {"available":false,"clients":[]} unless available and owner, host key and grants are all given;
// else the grants of this owner and host, then pairs not yet listed, then the current request's
// viewer, with "linked_perms":[["clipboard","files"]].
json::Value device_policy_evaluate(bool available, const std::string* owner, const std::string* host_key,
                                   const Grants* grants, const PairList& pairs, const CurrentRequest* request);

// ---- the viewer check ----

struct ViewerUndecided {};
struct ViewerBlocked {};
struct ViewerGranted {
  std::string account;  // the ticket's viewer name
  uint16_t account_age_days = 0;
  bool agent = false;   // always clear: an agent is never granted
  Rights rights;
};
using ViewerDecision = std::variant<ViewerUndecided, ViewerBlocked, ViewerGranted>;

// The account's device blocks with their viewer keys read once, when the list is loaded or replaced,
// so the check compares bytes instead of reading 1,024 key texts per viewer.
struct AccountBlocks {
  std::vector<Block> list;
  std::vector<Key32> viewer_keys;  // blocked_viewer_keys(list)
};
AccountBlocks account_blocks_of(std::vector<Block> list);

struct ViewerCheckState {
  bool activated = false;
  const std::string* owner = nullptr;     // the expected account
  const std::string* host_key = nullptr;  // this host's key text
  const Grants* grants = nullptr;         // none while unavailable
  std::span<const TicketKey> ticket_keys;
  const AccountBlocks* account_blocks = nullptr;  // none while the account has no valid file
  std::span<const Key32> blocked_keys;
  std::string_view permanent_id;          // the host's own address number as text
  uint64_t now = 0;                       // seconds since 1970; 0 before
};

ViewerDecision device_policy_check_viewer(const ViewerCheckState& state, const RequestInfo& request);

// The permanent id as a number: an optional "+", then decimal digits only, at least one, no overflow.
std::optional<uint64_t> device_policy_host_id(std::string_view text);

// ---- the automatic admission ----

struct AutoAdmission {
  std::vector<std::string> rights;  // right names of the granted decision
  RequestInfo request{};
  std::string account;
};
struct TakenAdmission {
  std::vector<std::string> rights;
  std::string account;
};
// Empties the slot; gives its content only when it was stored for this very request (same viewer
// key, request data, rendezvous host id, confirmation code and password-login flag).
std::optional<TakenAdmission> device_policy_take_admission(std::optional<AutoAdmission>& slot,
                                                           const RequestInfo* request);

// ---- ticket keys and device blocks ----

inline constexpr std::string_view kTicketKeysFile = "ticket-keys.json";

// An empty cache for a missing, unreadable or refused file, and for more than 32 keys or a repeated id.
std::vector<TicketKey> device_policy_ticket_keys_load(const std::string& folder);
// "device-blocks-<sha256 hex>.json", or kInvalidDeviceGrant for an id that is no account id.
tl::expected<std::string, Code> device_policy_blocks_file_name(std::string_view account_id);
// The blocks of the account, or none: a bad name, a missing or unreadable file, a refused text,
// more than 1024 records or one viewer_pk that is no key text. Read records go through blocked_upsert.
std::optional<std::vector<Block>> device_policy_load_account_blocks(const std::string& folder,
                                                                    std::string_view account_id);
// Replacing the account's blocks (set_account_blocks): the entries through blocked_upsert, written
// with the file-name rule. None when the id is refused or the file could not be written.
std::optional<std::vector<Block>> device_policy_store_account_blocks(const std::string& folder,
                                                                     std::string_view account_id,
                                                                     const std::vector<Block>& entries);
// Replacing the ticket key cache (set_ticket_keys, keys already checked): false when not written.
bool device_policy_ticket_keys_store(const std::string& folder, const std::vector<TicketKey>& keys);

}  // namespace quil::host
