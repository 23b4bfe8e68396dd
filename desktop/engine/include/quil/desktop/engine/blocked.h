#pragma once
// Lists of blocked viewers: the desktop's blocked.json and the host worker's per-account device
// blocks use the same `Block` records and these rules. Plain functions; the caller holds its lock.
//
//   std::vector<Block> list = blocked_normalize(entries);     // bad viewer keys dropped, 1024 kept
//   if (blocked_matches(list, fingerprint, ticket_account)) refuse();
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/json.h"
#include "quil/records/host/pairs.h"
#include "quil/records/host/store_records.h"

namespace quil::host {

inline constexpr size_t kMaxBlocked = 1024;

// Removes every block with the same key, then the oldest while kMaxBlocked remain, and appends.
void blocked_upsert(std::vector<Block>& list, Block block);
// The given blocks in order through blocked_upsert, those whose viewer_pk is no key text dropped.
std::vector<Block> blocked_normalize(std::vector<Block> list);
// The viewer keys of the blocks whose viewer_pk reads, in list order.
std::vector<Key32> blocked_viewer_keys(const std::vector<Block>& list);
// A block with this key (an empty or absent key matches nothing), or a block whose account equals
// the given one ignoring the case of ASCII letters.
bool blocked_matches(const std::vector<Block>& list, std::optional<std::string_view> key,
                     std::optional<std::string_view> account);
// id "b-" + key, viewer_pk in lower-case hex, not reported.
Block blocked_entry_new(std::string_view key, const Key32& viewer_pk, std::optional<std::string> account,
                        std::string device, std::string since);
// One block as a JSON object (for set_account_blocks), and a list as blocked.json's compact text.
json::Value blocked_block_to_json(const Block& b);
std::string blocked_list_to_json(const std::vector<Block>& list);
// blocked.json: an unreadable text is an empty list; what reads goes through blocked_normalize.
std::vector<Block> blocked_from_text(std::string_view text);

}  // namespace quil::host
