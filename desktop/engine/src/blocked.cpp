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

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

bool blocked_matches(const std::vector<Block>& list, std::optional<std::string_view> key,
                     std::optional<std::string_view> account) {
  // Runs on the engine's thread while a viewer waits: compares in place, allocates nothing.
  const bool by_key = key && !key->empty();
  for (const Block& b : list) {
    if (by_key && b.key == *key) return true;
    if (account && b.account && equal_ignoring_ascii_case(*b.account, *account)) return true;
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
