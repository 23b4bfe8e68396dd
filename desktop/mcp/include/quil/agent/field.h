#pragma once
// What a remote host reports back over a session's channel about its own state, read without I/O:
//
//   confirmation words   the host says "text 1a2b3c4d" when its clipboard holds the text whose
//                        FNV-1a hash that is, "offer 7" for offer 7, and the word + " failed" when
//                        taking it failed (text_confirmation_word, offer_confirmation_word);
//   field reports        the focused field as seven TAB-separated pieces
//                        role, flags, selection, length, from, name, value
//                        e.g. "edit\t-\t12+0\t40\t\tSearch\tline\\none" (field_reply_parse_fields),
//                        and after typing the same behind a number and a TAB (field_reply_parse);
//   view_reply_step      one round of the wait for a confirmation word: the caller reads the host,
//                        asks this what to do, and sleeps 10 ms between rounds (mcp_wait_view_reply
//                        in engine.h does that over the view operations).
//
// Plain functions without state; nothing here locks or blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quil/agent/field_text.h"
#include "quil/base/json.h"

namespace quil::agent {

// A decimal unsigned 64-bit number: digits only, one leading "+" allowed; empty, a lone sign, any
// other character or a value above 2^64-1 give none.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// 32-bit FNV-1a of the bytes (offset basis 0x811c9dc5, prime 16777619).
uint32_t fnv1a32(std::string_view bytes);
// "text " and the hash of the text as eight lower-case hexadecimal digits.
std::string text_confirmation_word(std::string_view text);
// "offer " and the offer number in decimal.
std::string offer_confirmation_word(uint32_t offer);

// The host's report of the focused field: the act side's focused field and whether the host
// withheld the value.
struct FieldReport : FocusedField {
  bool novalue = false;
};

// A "field" reply: the seven-piece record; fewer pieces give none.
std::optional<FieldReport> field_reply_parse_fields(std::string_view text);
// A "field-done" reply: a decimal number, a TAB, then the record.
std::optional<std::pair<uint64_t, FieldReport>> field_reply_parse(std::string_view text);
// {"cut","from","length","multiline","name","password","readonly","role","selection","value"};
// `novalue` shows as "value": null.
json::Value act_field_to_json(const FieldReport& report);

// --- the wait for a confirmation word ---

struct ViewReplyWait {
  uint64_t start_us = 0;
  std::optional<uint64_t> idle_since_us;  // once set, stays set
  std::optional<uint64_t> last_probe_us;
};

enum class ViewReplyStep : uint8_t {
  confirmed,  // answer true
  failed,     // answer false: failure reported or the limit passed
  wait,       // sleep 10 ms and look again
  probe,      // send "clip?" with an empty value, then sleep 10 ms and look again
};

inline constexpr uint64_t kViewReplyPollUs = 10'000;
inline constexpr uint64_t kViewReplyProbeUs = 250'000;
inline constexpr uint64_t kViewReplySilenceUs = 500'000;

// One round: `reply` is the view's last reply text (none: the host has reported none), `busy`
// whether the session's channel has a message in flight. `silence_confirms`: a host that never
// replied and whose channel went quiet for 0.5 s counts as having taken it; a caller that would
// act on the remote clipboard's content next passes false and waits for the word itself.
ViewReplyStep view_reply_step(ViewReplyWait& w, std::string_view word, const std::optional<std::string>& reply,
                              bool busy, uint64_t now_us, uint64_t limit_us, bool silence_confirms = true);

}  // namespace quil::agent
