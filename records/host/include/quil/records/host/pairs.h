#pragma once
// Pairs of returning viewers, shared by the desktop's in-process host and the host worker: the pair
// list, the 64-digit key texts both read and write everywhere, pairs.json both ways, and the match
// of a dialled address against a pair's secret.
// Plain functions over what they are given: no state, no lock, no log. The caller (the worker's
// bridge, the desktop's host state) serialises access to its one pair list.
//
//   PairList pairs = pairs_from_json_text(file_bytes);   // unreadable text: an empty list
//   pairs_upsert(pairs, Pair{...});                      // one pair per key, at most 80 pairs
//   pairs_find_by_address(pairs, key_text, 123456789, pairs_minute_of(now_ms));
//   state_write_atomic("pairs.json", pairs_to_json_text(pairs));
//
// A key text is 64 ASCII bytes read as 32 groups: two hexadecimal digits (either case, high half
// first), or "+" followed by one hexadecimal digit giving that digit's value. Texts written are
// two lower-case digits per byte (hex_encode).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/hex.h"
#include "quil/records/host/store_records.h"

namespace quil::host {

using Key32 = std::array<uint8_t, 32>;
using PairList = std::vector<Pair>;

// A viewer that may come back: the public view of a pair, never its key, viewer key or secret. The
// host worker's status lists these, and the app reads them from it or from its in-process host.
struct ReturningViewer {
  std::string id, name, device, since;
  bool operator==(const ReturningViewer&) const = default;
};

// New keys stop here; a pair whose key is already listed is still replaced.
inline constexpr size_t kMaxPairs = 80;
// The kind byte of a pair secret's minute addresses (the engine's own key uses 112).
inline constexpr uint8_t kPairAddressKind = 113;
// Candidate addresses per key and minute.
inline constexpr uint8_t kAddressCandidates = 16;

// Replaces the first pair with the same key (in its place) or appends; false (list unchanged,
// `pair` dropped) for a new key when the list already holds kMaxPairs.
bool pairs_upsert(PairList& pairs, Pair pair);
// Keys are equal when their bytes are: letter case counts.
bool pairs_contains_key(const PairList& pairs, std::string_view key);
// Removes every pair with this key; true when one was removed.
bool pairs_remove_key(PairList& pairs, std::string_view key);
// The secrets that read as key texts, in list order, repeats kept (the host's discovery keys).
std::vector<Key32> pairs_discovery_keys(const PairList& pairs);
// True when `address` is one of the addresses of the first pair with this key, in the minutes from
// `minute` - 2 to `minute` + 2 (clamped to 0..2^32-1). A pair whose secret is no key text never
// matches, and no later pair with the same key is tried. An address of 0 never matches.
bool pairs_find_by_address(const PairList& pairs, std::string_view key, uint64_t address, uint32_t minute);
// A viewer coming back by its pair: the first pair with this key has this viewer key text and
// `address` is one of its addresses around `minute` (pairs_find_by_address).
bool pairs_is_returning(const PairList& pairs, std::string_view key, std::string_view viewer_pk, uint64_t address,
                        uint32_t minute);
// True when `address` is one of the 16 candidate addresses of `secret` in `minute`.
bool pairs_address_matches(const Key32& secret, uint64_t address, uint32_t minute);
// Whole minutes since 1970 of a wall-clock time in ms: 0 before 1970, 2^32-1 when it does not fit.
uint32_t pairs_minute_of(int64_t unix_ms);

// 32 bytes, or nothing when the text is not a key text.
std::optional<Key32> pairs_parse_key_hex(std::string_view text);
inline std::optional<Key32> pairs_key_from_hex(std::string_view text) { return pairs_parse_key_hex(text); }
// A key text whose 64 characters are all 0-9 or a-f (grant ids, access-floor names).
std::optional<Key32> parse_lower_key_hex(std::string_view text);
using quil::hex_encode;

// pairs.json: an array of Pair records. Unreadable text gives an empty list; records whose secret
// is no key text are dropped; the rest go in with pairs_upsert, in file order.
PairList pairs_from_json_text(std::string_view text);
// [{"id":..,"key":..,"viewer_pk":..,"secret":..,"name":..,"device":..,"since":..},...] compact.
std::string pairs_to_json_text(const PairList& pairs);

}  // namespace quil::host
