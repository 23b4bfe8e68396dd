#include "quil/agent/validate.h"

#include <cstdint>
#include <type_traits>

namespace quil::agent {
namespace {

constexpr std::string_view kMaxSide = "max_side is 512..2560";
constexpr std::string_view kBox = "expect_change_in is x0, y0, x1, y1 with x0 < x1 and y0 < y1";
constexpr std::string_view kCoordinateOrRef = "coordinate or ref, not both";

bool max_side_bad(const std::optional<uint32_t>& m) { return m && (*m < 512 || *m > 2560); }

bool box_bad(const std::optional<Box>& b) {
  if (!b) return false;
  const auto [x0, y0, x1, y1] = *b;
  return !(x0 >= 0 && y0 >= 0 && x0 < x1 && y0 < y1);
}

// Unicode scalar values of a UTF-8 text (every byte that does not continue a sequence).
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The problem text of one action, or empty when it keeps every limit.
std::string_view problem_of(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string_view {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Screenshot> || std::is_same_v<A, Zoom>) {
          if (max_side_bad(a.max_side)) return kMaxSide;
        } else if constexpr (std::is_base_of_v<Click, A>) {
          if (box_bad(a.expect_change_in)) return kBox;
          if (a.coordinate && a.ref) return kCoordinateOrRef;
        } else if constexpr (std::is_same_v<A, Scroll>) {
          if (a.scroll_amount < 1 || a.scroll_amount > 30) return "scroll_amount is 1..30";
          if (a.coordinate && a.ref) return kCoordinateOrRef;
        } else if constexpr (std::is_same_v<A, Type>) {
          if (box_bad(a.expect_change_in)) return kBox;
          if (scalar_count(a.text) > 4000) return "at most 4000 characters a call";
        } else if constexpr (std::is_same_v<A, Key>) {
          if (box_bad(a.expect_change_in)) return kBox;
          if (a.repeat && (*a.repeat < 1 || *a.repeat > 100)) return "repeat is 1..100";
        } else if constexpr (std::is_same_v<A, HoldKey>) {
          if (box_bad(a.expect_change_in)) return kBox;
          if (!(a.duration >= 0 && a.duration <= 10)) return "at most 10 s";
        } else if constexpr (std::is_same_v<A, Wait>) {
          if (!(a.duration >= 0 && a.duration <= 30)) return "at most 30 s";
        } else if constexpr (std::is_same_v<A, WaitFor>) {
          if (a.timeout_ms && *a.timeout_ms > 30000) return "timeout_ms at most 30000";
        } else if constexpr (std::is_same_v<A, ClipboardRead>) {
          if (max_side_bad(a.max_side)) return kMaxSide;
          if (a.wait_ms && *a.wait_ms > 3000) return "wait_ms at most 3000";
        } else if constexpr (std::is_same_v<A, ClipboardWrite>) {
          if (int(a.text.has_value()) + int(a.image_path.has_value()) + int(a.file_paths.has_value()) != 1)
            return "exactly one of text, image_path, file_paths";
          if (a.text && a.text->size() > 1048576) return "text at most 1 MB";
          if (a.file_paths && (a.file_paths->empty() || a.file_paths->size() > 100)) return "1 to 100 file_paths";
        } else if constexpr (std::is_same_v<A, Layout>) {
          if (a.language && !layout_language_code(*a.language)) return "language is a language code like en, ru or de";
        }
        return {};
      },
      action);
}

}  // namespace

std::string act_action_refusal(size_t index, ActionKind kind, std::string_view problem) {
  std::string s = "action ";
  s.append(std::to_string(index + 1)).append(" (").append(action_kind_name(kind)).append("): ").append(problem);
  return s;
}

std::optional<std::string> act_validate_actions(std::span<const Action> actions) {
  if (actions.empty() || actions.size() > kMaxActions)
    return "1 to 50 actions in one call, not " + std::to_string(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string_view problem = problem_of(actions[i]);
    if (!problem.empty()) return act_action_refusal(i, action_kind(actions[i]), problem);
  }
  return std::nullopt;
}

std::optional<std::string> layout_language_code(std::string_view language) {
  const size_t end = language.find_first_of(" -_");
  std::string code(language.substr(0, end));
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return code;
}

}  // namespace quil::agent
