#pragma once
// What the host of one agent session last reported for the agent, kept as the view events arrive and
// read by act calls: the focused field ("field", and "field-done" answering a numbered "field?"), the
// listings of the window in front ("tree", answering "inspect?") and the keyboard layouts
// ("layout-now", and "layout-done" answering a numbered "layout-set").
//
//   tree reply     header: number TAB status TAB 1920x1080 TAB count TAB limits TAB app TAB title
//                  element lines: depth TAB role TAB states TAB x0,y0,x1,y1 TAB name TAB value
//   layout reply   "en en,ru 7": the layout now ("?" unknown), those available, the request number
//
// Every part has its own lock, held only to store or copy; the view-event thread writes, act calls
// read. Counters of requests are process-wide atomics.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil/agent/field.h"

namespace quil::agent {

// An element's texts point into its reply's `texts`, which every copy of the reply shares: an element
// is read through the reply it came in, and holds only while a copy of that reply lives.
struct TreeElement {
  uint64_t depth = 0;
  int32_t box[4]{};  // x0, y0, x1, y1 in host screen pixels; x1, y1 exclusive
  std::string_view role;
  std::string_view states;  // comma-separated as sent ("" for none): see `for_each_state`
  std::string_view name, value;
};

struct TreeReply {
  uint64_t number = 0;
  std::string status;
  uint32_t width = 0, height = 0;
  std::vector<std::string> limits;
  std::string app, title;
  std::vector<TreeElement> elements;
  // The element lines with their escapes undone, in one allocation for the whole reply (a reply of
  // thousands of elements is parsed while an agent waits).
  std::shared_ptr<const std::string> texts;
};

// Each state of an element's list, in order (empty ones included, as sent).
template <class F>
void for_each_state(std::string_view states, F&& f) {
  if (states.empty()) return;
  for (;;) {
    const size_t at = states.find(',');
    f(states.substr(0, at));
    if (at == std::string_view::npos) return;
    states.remove_prefix(at + 1);
  }
}

struct LayoutReport {
  std::string now;  // empty: unknown
  std::vector<std::string> available;
};

struct LayoutReply {
  std::string now;
  std::vector<std::string> available;
  std::optional<uint64_t> number;
};

// "" and "-" give no pieces; otherwise the pieces between commas, empty ones included.
std::vector<std::string> split_list_field(std::string_view field);
// Backslash escapes of tree texts: \n \r \t, any other character stands for itself, a trailing
// lone backslash is dropped.
std::string unescape_field(std::string_view field);
// Tabs and line breaks as blanks.
std::string flatten_line_breaks(std::string_view text);
// The signed 32-bit decimal numbers among comma-separated pieces; pieces that are not one are skipped.
std::vector<int32_t> split_next_int(std::string_view field);

// A whole tree reply, or none when any part of it is malformed.
std::optional<TreeReply> tree_reply_parse(std::string_view text);
LayoutReply layout_reply_parse(std::string_view text);

inline constexpr size_t kKeptTreeReplies = 4;
inline constexpr size_t kKeptFieldReplies = 8;
inline constexpr size_t kKeptLayoutReplies = 8;

class HostReports {
public:
  // --- the focused field ---
  // "field" (done false) or "field-done" (true); the host's field support is noted first.
  void on_field(std::string_view text, bool done);
  bool field_supported() const { return field_seen_.load(); }
  // The latest report of either kind; none: nothing with a text role has the focus.
  std::optional<FieldReport> current_field() const;
  // The answer to "field?" number n: outer none while not there; inner none for no field.
  std::optional<std::optional<FieldReport>> field_answer(uint64_t n) const;

  // --- listings ---
  void on_tree(std::string_view text);
  std::optional<TreeReply> find_tree(uint64_t n) const;

  // --- layouts ---
  void on_layout(std::string_view text, bool done);
  std::optional<LayoutReport> layout_now() const;
  std::optional<LayoutReply> layout_answer(uint64_t n) const;

private:
  std::atomic<bool> field_seen_{false};
  mutable std::mutex done_m_;
  std::deque<std::pair<uint64_t, std::optional<FieldReport>>> field_done_;
  mutable std::mutex field_m_;
  std::optional<FieldReport> field_;
  mutable std::mutex tree_m_;
  std::deque<TreeReply> trees_;
  mutable std::mutex layout_m_;
  std::optional<LayoutReport> layout_;
  mutable std::mutex layout_done_m_;
  std::deque<LayoutReply> layout_done_;
};

// The process-wide request numbers, each from 1.
uint64_t next_inspect_number();
uint64_t next_field_number();
uint64_t next_layout_number();

}  // namespace quil::agent
