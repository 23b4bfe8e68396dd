#pragma once
// The limits a batch of `act` actions must keep, checked on the whole list before anything of it is
// sent. A batch that breaks one is refused whole with one message, which the act runner turns into
// tool_error_result(bad_request, message):
//
//   "1 to 50 actions in one call, not 0"
//   "action 3 (scroll): scroll_amount is 1..30"        (position from 1, the kind's JSON name)
//
// The checks stop at the first broken limit: actions in list order, each kind's checks in a fixed
// order. Coordinates, refs, regions, texts of clicks and keys, summaries and window texts are not
// checked here.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quil/agent/action.h"

namespace quil::agent {

inline constexpr size_t kMaxActions = 50;

// Nothing when every limit holds; otherwise the message of the first broken one.
std::optional<std::string> act_validate_actions(std::span<const Action> actions);

// "action {index + 1} ({kind's JSON name}): {problem}"; `index` counts from 0.
std::string act_action_refusal(size_t index, ActionKind kind, std::string_view problem);

// The language code of a `layout` action's language text: the text up to the first space, hyphen
// or underscore, ASCII capitals made small, when that is 2 or 3 letters a to z ("de-DE" -> "de",
// "RU" -> "ru"); otherwise none ("e", "engl", "", "-en", a Cyrillic code).
std::optional<std::string> layout_language_code(std::string_view language);

}  // namespace quil::agent
