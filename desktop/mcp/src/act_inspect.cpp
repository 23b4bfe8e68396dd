// Inspect: the elements of the window in front as the host's accessibility layer lists them,
// numbered so that later clicks and scrolls can name one (`ref`); the numbers hold until the screen
// changes where the element was.
#include "quil/agent/act.h"
#include "quil/agent/field_text.h"
#include "quil/agent/result.h"
#include "quil/base/clock.h"
#include "quil/base/json/write.h"

#include <charconv>
#include <cstring>

namespace quil::agent {

namespace {

constexpr uint64_t kInspectPollUs = 10'000;
// What one element's line and JSON object take at most beside their texts (inspect_listing).
constexpr size_t kLineRoom = 40 + 86;
constexpr size_t kJsonRoom = 200;
constexpr int kStaleGrey = 24;

int64_t floor_scale(int64_t v, int64_t to, int64_t from) { return v * to / from; }
int64_t ceil_scale(int64_t v, int64_t to, int64_t from) { return (v * to + from - 1) / from; }

ActionOutcome inspect_empty(const std::string& status, std::string text) {
  ActionOutcome out;
  out.record.set("elements", json::Array{});
  out.record.set("state", json::Value(status));
  out.items.push_back(tool_text_content(std::move(text)));
  return out;
}

std::string stale(uint32_t n, const std::string& reason) {
  return "element " + std::to_string(n) + " is out of date: " + reason + ". Nothing was sent: inspect again";
}

// Writes a text of many short pieces at a cursor: room is made before a group of pieces (`reserve`), so
// that each piece is a plain copy, with no check of the string's size between them.
class Cursor {
public:
  // `room`: what the whole text is expected to take, allocated at once.
  Cursor(std::string& s, size_t room) : s_(s) {
    s_.reserve(room);
    p_ = end_ = s_.data();
    reserve(std::min(room, kStep));
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Room for `n` more bytes. The string's size follows the cursor a step at a time inside what was
  // allocated: a resize fills with zeros, and memory never written then stays untouched (on a machine
  // that hands out fresh pages, each page touched costs a fault).
  void reserve(size_t n) {
    if (size_t(end_ - p_) >= n) return;
    const size_t used = size_t(p_ - s_.data());
    s_.resize(std::max(used + n, std::min(s_.capacity(), used + kStep)));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  void put(char c) { *p_++ = c; }
  template <size_t N>
  void put(const char (&text)[N]) {
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void put_spaces(size_t n) {
    std::memset(p_, ' ', n);
    p_ += n;
  }
  template <class I>
  void number(I v) {
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  // Needs room for 2 + 6 * text.size() bytes.
  void json_string(std::string_view text) { p_ = json::write_escaped(p_, text); }
  // Tabs and line breaks as blanks, so that one element stays on one line.
  void flattened(std::string_view text) {
    char* c = p_;
    put(text);
    // The end is held apart from the member: a char written may alias it, which would reload it per byte.
    for (char* const end = p_; c < end; ++c)
      if (*c == '\t' || *c == '\n' || *c == '\r') *c = ' ';
  }
  // The string ends where the cursor is.
  void finish() { s_.resize(size_t(p_ - s_.data())); }

private:
  static constexpr size_t kStep = 16 * 1024;
  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

std::string inspect_limit_phrase(std::string_view code) {
  if (code == "depth") return "32 levels at most";
  if (code == "size") return "48 KB at most";
  if (code == "time") return "300 ms at most";
  if (code == "visits") return "a very big window";
  if (code == "nodes") return "300 elements at most";
  return "a limit";
}

std::string inspect_limit_phrases(const std::vector<std::string>& limits) {
  std::string out;
  for (const std::string& code : limits) out += (out.empty() ? "" : ", ") + inspect_limit_phrase(code);
  return out;
}

InspectListing inspect_listing(const TreeReply& reply, const std::optional<PictureGeometry>& shot) {
  InspectListing out;
  // Both texts grow by many short pieces per element: each piece is copied at a cursor, the room for
  // the element made once before it (the most it can take). Both are sized once up front, for what an
  // element takes where its texts need few escapes, with room for the largest element beside.
  size_t line_room = 0, js_room = 0, largest = 0;
  for (const TreeElement& e : reply.elements) {
    const size_t texts = e.role.size() + e.name.size() + e.states.size() + e.value.size();
    line_room += 48 + texts + e.states.size() + e.value.size() / 4;
    js_room += 96 + texts + e.value.size() / 4;
    largest = std::max(largest, texts);
  }
  Cursor line(out.text, line_room + 300 + 10 * largest), js(out.elements, js_room + 300 + 10 * largest);
  js.put('[');
  std::string quoted;
  const int64_t w = std::max<uint32_t>(reply.width, 1), h = std::max<uint32_t>(reply.height, 1);
  uint32_t n = 0;
  for (const TreeElement& e : reply.elements) {
    ++n;
    quoted.clear();
    if (!e.value.empty()) debug_quoted(e.value, quoted);
    const size_t texts = e.role.size() + e.name.size() + e.states.size();
    // Beside the texts, the line's indent, number, brackets, guillemets and parentheses take at most 40
    // bytes, and its box four numbers of up to 20 characters (a screen the host calls one pixel wide
    // scales its boxes up a lot) with their punctuation 86; a state's comma becomes ", ". The JSON's
    // keys, numbers and punctuation take at most 200 bytes, a text escaped at most six times its
    // length, each state two quotes more.
    line.reserve(kLineRoom + texts + e.states.size() + quoted.size());
    js.reserve(kJsonRoom + 6 * (texts + e.value.size()) + 2 * e.states.size());

    // The number and the box read the same in the line and the JSON: each is written once.
    char number[12];
    const std::string_view number_text(number, size_t(std::to_chars(number, number + sizeof number, n).ptr - number));
    char box[4 * 21 + 2];
    std::string_view box_text;
    if (shot) {
      const int64_t pw = shot->picture_w, ph = shot->picture_h;
      const int64_t b[4] = {floor_scale(e.box[0], pw, w), floor_scale(e.box[1], ph, h), ceil_scale(e.box[2], pw, w),
                            ceil_scale(e.box[3], ph, h)};
      char* p = box;
      *p++ = '[';
      for (int i = 0; i < 4; ++i) {
        if (i) *p++ = ',';
        p = std::to_chars(p, box + sizeof box, b[i]).ptr;
      }
      *p++ = ']';
      box_text = std::string_view(box, size_t(p - box));
    }

    line.put_spaces(size_t(2) * std::min<uint64_t>(e.depth, 8));
    line.put('[');
    line.put(number_text);
    line.put("] ");
    line.put(e.role);
    if (n > 1) js.put(',');
    js.put('{');
    if (shot) {
      js.put("\"box\":");
      js.put(box_text);
      js.put(',');
    }
    // Members in key order, as the JSON writer puts an object's.
    js.put("\"depth\":");
    js.number(e.depth);
    if (!e.name.empty()) {
      js.put(",\"name\":");
      js.json_string(e.name);
    }
    js.put(",\"ref\":");
    js.put(number_text);
    js.put(",\"role\":");
    js.json_string(e.role);
    if (!e.states.empty()) {
      js.put(",\"state\":[");
      bool first = true;
      for_each_state(e.states, [&](std::string_view st) {
        if (!first) js.put(',');
        first = false;
        js.json_string(st);
      });
      js.put(']');
    }
    if (!e.value.empty()) {
      js.put(",\"value\":");
      js.json_string(e.value);
    }
    js.put('}');

    if (!e.name.empty()) {
      line.put(" \u00AB");
      line.flattened(e.name);
      line.put("\u00BB");
    }
    if (!e.value.empty()) {
      line.put(' ');
      line.put(std::string_view(quoted));
    }
    if (!e.states.empty()) {
      line.put(" (");
      bool first = true;
      for_each_state(e.states, [&](std::string_view st) {
        if (!first) line.put(", ");
        first = false;
        line.put(st);
      });
      line.put(')');
    }
    if (shot) {
      line.put(' ');
      line.put(box_text);
    }
    line.put('\n');
  }
  js.reserve(1);
  js.put(']');
  line.finish();
  js.finish();
  return out;
}

tl::expected<ActionOutcome, Refusal> act_inspect(const ActContext& ctx, const Inspect& inspect) {
  std::string value;
  if (inspect.region) {
    if (!ctx.state.geometry) return act_refuse(ToolErrorCode::bad_request, "take a screenshot first: region is its pixels");
    const auto& r = *inspect.region;
    const auto [sw, sh] = act_screen_size(ctx.session);
    auto a = act_map_point(*ctx.state.geometry, sw, sh, r[0], r[1]);
    if (!a) return act_refuse(ToolErrorCode::bad_request, std::move(a.error()));
    auto b = act_map_point(*ctx.state.geometry, sw, sh, std::max(r[2] - 1, r[0]), std::max(r[3] - 1, r[1]));
    if (!b) return act_refuse(ToolErrorCode::bad_request, std::move(b.error()));
    value = " " + std::to_string(a->x) + "," + std::to_string(a->y) + "," + std::to_string(int64_t(b->x) + 1) + "," +
            std::to_string(int64_t(b->y) + 1);
  }
  std::optional<Thumbnail> before = ctx.host.frame_thumbnail(ctx.session.id, kInspectThumbSide);
  const uint64_t n = next_inspect_number();
  ctx.host.send_control(ctx.session.id, "inspect?", std::to_string(n) + value);
  const uint64_t sent = mono_us();
  std::optional<TreeReply> reply;
  for (;;) {
    reply = ctx.session.reports.find_tree(n);
    if (reply) break;
    const uint64_t waited = mono_us() - sent;
    if (!ctx.session.reports.field_supported() && waited >= kInspectOldHostUs)
      return act_refuse(ToolErrorCode::host_outdated,
                    "Quilmar on that computer is too old to list the elements: ask the user to update it there; "
                    "meanwhile use the screenshot and zoom");
    if (waited >= kInspectWaitUs)
      return act_refuse(ToolErrorCode::host_not_responding,
                    "the remote computer did not list the elements in time: the app in front may hang, or Quilmar "
                    "there is older than inspect. Use the screenshot and zoom");
    if (auto r = act_check_may_act(ctx.session)) return tl::unexpected(std::move(*r));
    ctx.pause_us(kInspectPollUs);
  }
  ctx.state.last_inspect.reset();
  const std::string window = reply->app + " \u00AB" + flatten_line_breaks(reply->title) + "\u00BB";
  const std::string& status = reply->status;
  const bool any = !reply->elements.empty();
  if ((status == "ok" && !any) || status == "empty")
    return inspect_empty(status, "No elements in " + window +
                                     ": a virtual machine, a remote desktop, a game or a canvas draws its own. Use "
                                     "the screenshot and zoom.");
  if (status == "none") return inspect_empty(status, "No window is in front there: take a screenshot.");
  if (status == "denied")
    return inspect_empty(status,
                         "Quilmar there may not read the elements (no Accessibility permission on that Mac, or UI "
                         "Automation did not start on Windows): use the screenshot and zoom, or ask the user to "
                         "allow it there.");
  if (status == "timeout" && !any)
    return inspect_empty(status, window + " did not answer in time (it may hang): use the screenshot and zoom.");
  if (status == "paused")
    return act_refuse(ToolErrorCode::paused_by_human,
                  "the person at the remote computer is using it right now; try again in a few seconds.");
  if (status == "blocked")
    return act_refuse(ToolErrorCode::blocked_app,
                  reply->app + " is in front and agents may not use it; ask the user to switch away from it.");
  if (status != "ok" && status != "timeout")
    return act_refuse(ToolErrorCode::host_not_responding,
                  "the remote computer does not take you as its agent right now: try again");

  std::string summary = std::to_string(reply->elements.size()) + " elements of " + window +
                        ", boxes [x0,y0,x1,y1] in the latest screenshot's pixels";
  if (status == "timeout") summary += "; the app answered slowly: only part of them";
  if (!reply->limits.empty())
    summary += "; only part (" + inspect_limit_phrases(reply->limits) + "): pass region for a part of the screen";
  InspectListing listing = inspect_listing(*reply, ctx.state.geometry);
  ActionOutcome out;
  json::Array cut;
  for (const std::string& code : reply->limits) cut.push_back(json::Value(code));
  out.record.set("state", json::Value(status));
  out.record.set("count", json::Value(uint64_t(reply->elements.size())));
  out.record.set("cut", std::move(cut));
  out.record.set("elements", json::Value::written(std::move(listing.elements)));
  // The example names an element of this listing: the third, or the last of a shorter one.
  const uint64_t example = std::min<uint64_t>(3, reply->elements.size());
  out.items.push_back(tool_text_content(summary + ":\n" + listing.text +
                                        "Click one by number: {\"action\": \"left_click\", \"ref\": " +
                                        std::to_string(example) + "}. A number holds until the screen changes there."));
  ctx.state.last_inspect = LastInspect{std::move(*reply), std::move(before)};
  return out;
}

tl::expected<MappedPoint, Refusal> act_resolve_ref(const ActContext& ctx, uint32_t n) {
  const std::optional<LastInspect>& last = ctx.state.last_inspect;
  if (!last) return act_refuse(ToolErrorCode::bad_request, "no element numbers yet: inspect first");
  const TreeReply& reply = last->reply;
  if (n == 0 || n > reply.elements.size())
    return act_refuse(ToolErrorCode::bad_request, "no element " + std::to_string(n) + ": the last inspect numbered 1.." +
                                                  std::to_string(reply.elements.size()) + "; inspect again");
  const TreeElement& e = reply.elements[n - 1];
  const auto [sw, sh] = act_screen_size(ctx.session);
  if (sw != reply.width || sh != reply.height)
    return act_refuse(ToolErrorCode::stale_ref, stale(n, "the screen size changed since inspect"));
  const std::string moved =
      "the screen changed where it was (" + std::string(e.role) + " \u00AB" + flatten_line_breaks(e.name) + "\u00BB)";
  auto now = ctx.host.frame_thumbnail(ctx.session.id, kInspectThumbSide);
  if (now && last->before) {
    const Thumbnail& was = *last->before;
    if (!thumbs_comparable(*now, was) || now->width != was.width || now->height != was.height)
      return act_refuse(ToolErrorCode::stale_ref, stale(n, moved));
    const int64_t w = std::max<uint32_t>(reply.width, 1), h = std::max<uint32_t>(reply.height, 1);
    const int64_t tw = now->width, th = now->height;
    auto span = [](int64_t lo, int64_t hi, int64_t to, int64_t from, int64_t side) {
      const int64_t a = std::clamp<int64_t>(lo * to / from, 0, std::max<int64_t>(side - 1, 0));
      const int64_t b = (hi * to + from - 1) / from;
      return std::pair{a, b > a ? std::min(b, side) : a + 1};
    };
    const auto [x0, x1] = span(e.box[0], e.box[2], tw, w, tw);
    const auto [y0, y1] = span(e.box[1], e.box[3], th, h, th);
    uint64_t compared = 0, changed = 0;
    for (int64_t y = y0; y < y1 && y < th; ++y)
      for (int64_t x = x0; x < x1 && x < tw; ++x) {
        const size_t at = size_t(y * tw + x);
        ++compared;
        changed += std::abs(int(now->grey[at]) - int(was.grey[at])) > kStaleGrey;
      }
    if (4 * changed > compared) return act_refuse(ToolErrorCode::stale_ref, stale(n, moved));
  }
  return MappedPoint{int32_t((int64_t(e.box[0]) + e.box[2]) / 2), int32_t((int64_t(e.box[1]) + e.box[3]) / 2), false};
}

}  // namespace quil::agent
