#include "quil/desktop/engine/blocked.h"

#include <algorithm>

#include "quil/desktop/engine/owner_binding.h"

namespace quil::host {

void blocked_upsert(std::vector<Block>& list, Block block) {
  std::erase_if(list, [&](const Block& b) { return b.key == block.key; });
  if (list.size() >= kMaxBlocked) list.erase(list.begin());
  list.push_back(std::move(block));
}

std::vector<Block> blocked_normalize(std::vector<Block> list) {
  std::vector<Block> out;
  for (Block& b : list)
    if (pairs_parse_key_hex(b.viewer_pk)) blocked_upsert(out, std::move(b));
  return out;
}

std::vector<Key32> blocked_viewer_keys(const std::vector<Block>& list) {
  std::vector<Key32> keys;
  for (const Block& b : list)
    if (auto k = pairs_parse_key_hex(b.viewer_pk)) keys.push_back(*k);
  return keys;
}

bool blocked_matches(const std::vector<Block>& list, std::optional<std::string_view> key,
                     std::optional<std::string_view> account) {
  const std::optional<std::string> folded = account ? std::optional(ascii_lower(*account)) : std::nullopt;
  for (const Block& b : list) {
    if (key && !key->empty() && b.key == *key) return true;
    if (folded && b.account && ascii_lower(*b.account) == *folded) return true;
  }
  return false;
}

Block blocked_entry_new(std::string_view key, const Key32& viewer_pk, std::optional<std::string> account,
                        std::string device, std::string since) {
  return Block{"b-" + std::string(key), std::string(key), hex_encode(viewer_pk), std::move(account),
               std::move(device), std::move(since), false};
}

json::Value blocked_block_to_json(const Block& b) { return json::to_value(b); }

std::string blocked_list_to_json(const std::vector<Block>& list) { return json::to_text(list); }

std::vector<Block> blocked_from_text(std::string_view text) {
  auto read = block_records_from_json_text(text);
  if (!read) return {};
  return blocked_normalize(std::move(*read));
}

}  // namespace quil::host
