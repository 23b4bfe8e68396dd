#include "quil/records/host/pairs.h"

#include <algorithm>

#include <korvex/engine.h>

namespace quil::host {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool pairs_upsert(PairList& pairs, Pair pair) {
  for (Pair& p : pairs)
    if (p.key == pair.key) {
      p = std::move(pair);
      return true;
    }
  if (pairs.size() >= kMaxPairs) return false;
  pairs.push_back(std::move(pair));
  return true;
}

bool pairs_contains_key(const PairList& pairs, std::string_view key) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.key == key; });
}

bool pairs_remove_key(PairList& pairs, std::string_view key) {
  return std::erase_if(pairs, [&](const Pair& p) { return p.key == key; }) > 0;
}

std::vector<Key32> pairs_discovery_keys(const PairList& pairs) {
  std::vector<Key32> keys;
  for (const Pair& p : pairs)
    if (auto k = pairs_parse_key_hex(p.secret)) keys.push_back(*k);
  return keys;
}

bool pairs_address_matches(const Key32& secret, uint64_t address, uint32_t minute) {
  for (uint8_t c = 0; c < kAddressCandidates; ++c)
    if (rv_minute_address(secret.data(), kPairAddressKind, minute, c) == address) return true;
  return false;
}

bool pairs_find_by_address(const PairList& pairs, std::string_view key, uint64_t address, uint32_t minute) {
  if (address == 0) return false;
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.key == key; });
  if (it == pairs.end()) return false;
  const auto secret = pairs_parse_key_hex(it->secret);
  if (!secret) return false;
  constexpr uint32_t kMax = UINT32_MAX;
  const uint32_t first = minute < 2 ? 0 : minute - 2;
  const uint32_t last = minute > kMax - 2 ? kMax : minute + 2;
  for (uint32_t m = first;; ++m) {
    if (pairs_address_matches(*secret, address, m)) return true;
    if (m == last) return false;  // checked before the step: `last` may be 2^32-1
  }
}

bool pairs_is_returning(const PairList& pairs, std::string_view key, std::string_view viewer_pk, uint64_t address,
                        uint32_t minute) {
  if (key.empty()) return false;
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.key == key; });
  return it != pairs.end() && it->viewer_pk == viewer_pk && pairs_find_by_address(pairs, key, address, minute);
}

uint32_t pairs_minute_of(int64_t unix_ms) {
  if (unix_ms < 0) return 0;
  const uint64_t minute = static_cast<uint64_t>(unix_ms) / 60000;
  return minute > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(minute);
}

std::optional<Key32> pairs_parse_key_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  Key32 out{};
  for (size_t i = 0; i < 32; ++i) {
    const char a = text[2 * i], b = text[2 * i + 1];
    const int lo = hex_digit(b);
    if (lo < 0) return std::nullopt;
    if (a == '+') {
      out[i] = static_cast<uint8_t>(lo);
      continue;
    }
    const int hi = hex_digit(a);
    if (hi < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Key32> parse_lower_key_hex(std::string_view text) {
  const bool lower = std::all_of(text.begin(), text.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!lower) return std::nullopt;
  return pairs_parse_key_hex(text);
}

PairList pairs_from_json_text(std::string_view text) {
  auto read = pair_records_from_json_text(text);
  PairList pairs;
  if (!read) return pairs;
  for (Pair& p : *read)
    if (pairs_parse_key_hex(p.secret)) pairs_upsert(pairs, std::move(p));
  return pairs;
}

std::string pairs_to_json_text(const PairList& pairs) { return json::to_text(pairs); }

}  // namespace quil::host
