// The host's reports for the agent: parsing the tree and layout replies and keeping the latest ones.
#include "quil/agent/reports.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quil::agent {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Splits at `sep` into at most N pieces (the last keeps the rest); the count of pieces found, which
// is N + 1 when more separators follow the N-th piece.
template <size_t N>
size_t split_into(std::string_view text, char sep, std::array<std::string_view, N>& out) {
  size_t n = 0;
  for (;;) {
    const size_t at = text.find(sep);
    if (n == N) return N + 1;
    out[n++] = text.substr(0, at);
    if (at == std::string_view::npos) return n;
    text.remove_prefix(at + 1);
  }
}

std::optional<int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = parse_decimal_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return uint32_t(*v);
}

template <class T>
void keep_newest(std::deque<T>& list, size_t room) {
  while (list.size() > room) list.pop_front();
}

// `field` (inside `buf`) with its backslash escapes (see `unescape_field`) undone in place: the
// text only ever shrinks.
std::string_view unescape_in_place(std::string_view field, char* buf_start, const char* view_start) {
  char* const first = buf_start + (field.data() - view_start);
  const size_t slash = field.find('\\');
  if (slash == std::string_view::npos) return {first, field.size()};
  char* out = first + slash;
  for (size_t i = slash; i < field.size(); ++i) {
    if (field[i] != '\\') {
      *out++ = field[i];
      continue;
    }
    if (++i == field.size()) break;
    switch (field[i]) {
    case 'n': *out++ = '\n'; break;
    case 'r': *out++ = '\r'; break;
    case 't': *out++ = '\t'; break;
    default: *out++ = field[i];
    }
  }
  return {first, size_t(out - first)};
}

}  // namespace

std::vector<std::string> split_list_field(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty() || field == "-") return out;
  // Straight into the result: this runs once per element of an inspect reply.
  out.reserve(size_t(std::count(field.begin(), field.end(), ',')) + 1);
  for (;;) {
    const size_t at = field.find(',');
    out.emplace_back(field.substr(0, at));
    if (at == std::string_view::npos) return out;
    field.remove_prefix(at + 1);
  }
}

std::string unescape_field(std::string_view field) {
  std::string out(field);
  out.resize(unescape_in_place(out, out.data(), out.data()).size());
  return out;
}

std::string flatten_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

std::vector<int32_t> split_next_int(std::string_view field) {
  std::vector<int32_t> out;
  for (;;) {
    const size_t at = field.find(',');
    if (auto v = parse_i32(field.substr(0, at))) out.push_back(*v);
    if (at == std::string_view::npos) return out;
    field.remove_prefix(at + 1);
  }
}

namespace {

// At most four numbers are kept; a fifth makes the box wrong all the same.
bool parse_box(std::string_view field, int32_t (&box)[4]) {
  // The usual form, four plain numbers and three commas, is read in one pass; anything else piece by
  // piece below.
  const char* p = field.data();
  const char* const end = p + field.size();
  size_t n = 0;
  while (n < 4) {
    // An optional minus and up to ten digits, read here rather than by from_chars (thousands of boxes
    // per reply); anything longer or out of range is left to the piecewise reading.
    const bool minus = p != end && *p == '-';
    const char* const digits = p + minus;
    const char* q = digits;
    int64_t v = 0;
    while (q != end && q - digits < 10 && static_cast<unsigned>(*q - '0') < 10) v = v * 10 + (*q++ - '0');
    if (q == digits || (q != end && static_cast<unsigned>(*q - '0') < 10)) break;
    v = minus ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX) break;
    box[n] = int32_t(v);
    p = q;
    if (++n < 4) {
      if (p == end || *p != ',') break;
      ++p;
    }
  }
  if (n == 4 && p == end) return true;
  n = 0;
  for (;;) {
    const size_t at = field.find(',');
    if (auto v = parse_i32(field.substr(0, at))) {
      if (n == 4) return false;
      box[n++] = *v;
    }
    if (at == std::string_view::npos) return n == 4;
    field.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<TreeReply> tree_reply_parse(std::string_view text) {
  TreeReply r;
  size_t line_end = text.find('\n');
  std::array<std::string_view, 7> header;
  if (split_into(text.substr(0, line_end), '\t', header) < 7) return std::nullopt;
  auto number = parse_decimal_u64(header[0]);
  const size_t x = header[2].find('x');
  if (!number || x == std::string_view::npos) return std::nullopt;
  auto w = parse_u32(header[2].substr(0, x)), h = parse_u32(header[2].substr(x + 1));
  if (!w || !h) return std::nullopt;
  r.number = *number;
  r.status = std::string(header[1]);
  r.width = *w;
  r.height = *h;
  r.limits = split_list_field(header[4]);
  r.app = unescape_field(header[5]);
  // Fields beyond the seventh are ignored: the title ends at the next tab.
  r.title = unescape_field(header[6].substr(0, header[6].find('\t')));
  if (line_end == std::string_view::npos) return r;
  // The element lines are copied once; each text is then read, and its escapes undone, in place.
  text.remove_prefix(line_end + 1);
  auto texts = std::make_shared<std::string>(text);
  char* const buf = texts->data();
  const char* const base = text.data();
  // Lines counted with find, which searches many bytes at a time where a plain count goes byte by byte.
  size_t lines = 1;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++lines;
  r.elements.reserve(lines);
  for (;;) {
    line_end = text.find('\n');
    const std::string_view line = text.substr(0, line_end);
    if (!line.empty()) {
      std::array<std::string_view, 6> f;
      if (split_into(line, '\t', f) < 6) return std::nullopt;
      auto depth = parse_decimal_u64(f[0]);
      TreeElement& e = r.elements.emplace_back();
      if (!depth || !parse_box(f[3], e.box)) return std::nullopt;
      e.depth = *depth;
      e.role = {buf + (f[1].data() - base), f[1].size()};
      if (f[2] != "-") e.states = {buf + (f[2].data() - base), f[2].size()};
      e.name = unescape_in_place(f[4], buf, base);
      e.value = unescape_in_place(f[5].substr(0, f[5].find('\t')), buf, base);
    }
    if (line_end == std::string_view::npos) break;
    text.remove_prefix(line_end + 1);
  }
  r.texts = std::move(texts);
  return r;
}

LayoutReply layout_reply_parse(std::string_view text) {
  LayoutReply r;
  const size_t b1 = text.find(' ');
  const std::string_view now = text.substr(0, b1);
  if (now != "?") r.now = std::string(now);
  if (b1 == std::string_view::npos) return r;
  std::string_view rest = text.substr(b1 + 1);
  const size_t b2 = rest.find(' ');
  for (std::string_view piece : split(rest.substr(0, b2), ','))
    if (!piece.empty()) r.available.emplace_back(piece);
  if (b2 == std::string_view::npos) return r;
  rest.remove_prefix(b2 + 1);
  r.number = parse_decimal_u64(rest.substr(0, rest.find(' ')));
  return r;
}

void HostReports::on_field(std::string_view text, bool done) {
  field_seen_ = true;
  std::optional<FieldReport> report;
  if (done) {
    // "9\t" answers request 9 with no field; a bad number drops the answer.
    const size_t tab = text.find('\t');
    auto number = parse_decimal_u64(text.substr(0, tab));
    if (!number || tab == std::string_view::npos) return;
    report = field_reply_parse_fields(text.substr(tab + 1));
    std::lock_guard lock(done_m_);
    field_done_.emplace_back(*number, report);
    keep_newest(field_done_, kKeptFieldReplies);
  } else {
    report = field_reply_parse_fields(text);
  }
  std::lock_guard lock(field_m_);
  field_ = std::move(report);
}

std::optional<FieldReport> HostReports::current_field() const {
  std::lock_guard lock(field_m_);
  return field_;
}

std::optional<std::optional<FieldReport>> HostReports::field_answer(uint64_t n) const {
  std::lock_guard lock(done_m_);
  for (const auto& [number, report] : field_done_)
    if (number == n) return report;
  return std::nullopt;
}

void HostReports::on_tree(std::string_view text) {
  auto reply = tree_reply_parse(text);
  if (!reply) return;
  std::lock_guard lock(tree_m_);
  trees_.push_back(std::move(*reply));
  keep_newest(trees_, kKeptTreeReplies);
}

std::optional<TreeReply> HostReports::find_tree(uint64_t n) const {
  std::lock_guard lock(tree_m_);
  for (const TreeReply& r : trees_)
    if (r.number == n) return r;
  return std::nullopt;
}

void HostReports::on_layout(std::string_view text, bool done) {
  LayoutReply reply = layout_reply_parse(text);
  {
    std::lock_guard lock(layout_m_);
    layout_ = LayoutReport{reply.now, reply.available};
  }
  if (!done || !reply.number) return;
  std::lock_guard lock(layout_done_m_);
  layout_done_.push_back(std::move(reply));
  keep_newest(layout_done_, kKeptLayoutReplies);
}

std::optional<LayoutReport> HostReports::layout_now() const {
  std::lock_guard lock(layout_m_);
  return layout_;
}

std::optional<LayoutReply> HostReports::layout_answer(uint64_t n) const {
  std::lock_guard lock(layout_done_m_);
  for (const LayoutReply& r : layout_done_)
    if (r.number == n) return r;
  return std::nullopt;
}

uint64_t next_inspect_number() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

uint64_t next_field_number() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

uint64_t next_layout_number() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

}  // namespace quil::agent
