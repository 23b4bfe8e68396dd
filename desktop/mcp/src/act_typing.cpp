// Typing and keyboard layouts: the focused field asked of the host, the type action with its method
// choice (characters, US-layout keys with a switch to English, or a paste through the remote
// clipboard), the field check after typing, and the numbered layout switch.
#include "quil/agent/act.h"
#include "quil/agent/engine.h"
#include "quil/agent/field_text.h"
#include "quil/agent/typed.h"
#include "quil/agent/validate.h"
#include "quil/base/clock.h"
#include "unicode.h"

namespace quil::agent {

namespace {

constexpr uint64_t kTypingPollUs = 10'000;
constexpr uint64_t kLayoutMessageUs = 150'000;
constexpr uint64_t kPasteConfirmUs = 3'000'000;

std::optional<std::pair<std::string, std::string>> front_of(const ActContext& ctx) {
  std::lock_guard lock(ctx.session.info_m);
  return ctx.session.front_window;
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Two readings of the field are the same reading: nothing in them moved.
bool same_reading(const FieldReport& a, const FieldReport& b) {
  return a.role == b.role && a.name == b.name && a.value == b.value && a.selection == b.selection &&
         a.length == b.length && a.from == b.from && a.password == b.password && a.readonly == b.readonly &&
         a.multiline == b.multiline && a.cut == b.cut && a.novalue == b.novalue;
}

Sleeper sleeper_of(const ActContext& ctx) {
  return [&ctx](uint64_t us) { ctx.pause_us(us); };
}

ActStep press(const ActContext& ctx, uint16_t key, uint32_t times) {
  for (uint32_t i = 0; i < times; ++i)
    if (auto r = act_key_chord(ctx, std::span(&key, 1)); !r) return r;
  return {};
}

ActStep type_keys_method(const ActContext& ctx, const std::string& text, bool viewer) {
  if (viewer) return type_by_keys(ctx, text);
  const std::optional<LayoutReport> layout = ctx.session.reports.layout_now();
  if (!layout) {
    // A host that does not report layouts still takes the older layout message.
    ctx.host.send_control(ctx.session.id, "layout", "en com.apple.keylayout.US");
    ctx.pause_us(kLayoutMessageUs);
    auto r = type_by_keys(ctx, text);
    ctx.host.wake_view(ctx.session.id);
    return r;
  }
  if (layout->now == "en") return type_by_keys(ctx, text);
  auto switched = act_switch_layout(ctx, "en");
  if (!switched) return tl::unexpected(std::move(switched.error()));
  if (!ctx.state.restore_layout && !layout->now.empty()) ctx.state.restore_layout = layout->now;
  return type_by_keys(ctx, text);
}

ActStep type_paste_method(const ActContext& ctx, const std::string& text, json::Value& rec) {
  size_t head_end = text.size();
  while (head_end > 0 && (text[head_end - 1] == '\n' || text[head_end - 1] == '\r')) --head_end;
  const std::string head = text.substr(0, head_end);
  uint32_t returns = 0;
  for (size_t i = head_end; i < text.size(); ++i) returns += text[i] == '\n';
  std::optional<std::string> kept;
  if (auto st = ctx.host.view_status(ctx.session.id); st && st->kind == 1) kept = st->text;
  if (head.empty()) {
    rec.set("method", json::Value("paste"));
    return press(ctx, kKeyReturn, returns);
  }
  if (!ctx.host.send_request(ctx.session.id, head))
    return act_refuse(ToolErrorCode::clipboard_disabled, "the host does not take the clipboard; use method unicode");
  // Only the host's own word counts here: pressing the paste chord over a clipboard that never took
  // the text would type whatever the person had copied there.
  if (!mcp_wait_view_reply(ctx.host, ctx.session.id, text_confirmation_word(head), kPasteConfirmUs, sleeper_of(ctx),
                           false)) {
    if (kept) ctx.host.send_request(ctx.session.id, *kept);
    rec.set("method", json::Value("unicode"));
    rec.set("note", json::Value("the text did not get into the remote clipboard: typed instead"));
    return act_type_chars(ctx, text);
  }
  const uint16_t chord[2] = {ctx.state.apple ? kLeftGui : kLeftCtrl, 0x19};
  if (auto r = act_key_chord(ctx, chord); !r) return r;
  if (kept) ctx.state.clipboard_restore = std::move(kept);
  rec.set("method", json::Value("paste"));
  return press(ctx, kKeyReturn, returns);
}

}  // namespace

std::optional<std::optional<FieldReport>> act_read_field(const ActContext& ctx) {
  HostReports& reports = ctx.session.reports;
  // A host reports its field on its own soon after the agent came, and the first batch of a session
  // can come before that: the report is given the time an old host's silence is judged by before
  // the host is taken for one that cannot tell (nothing is asked of such a host).
  for (const uint64_t since = mono_us(); !reports.field_supported();) {
    if (mono_us() - since >= kInspectOldHostUs) return std::nullopt;
    ctx.pause_us(kTypingPollUs);
  }
  const uint64_t n = next_field_number();
  ctx.host.send_control(ctx.session.id, "field?", std::to_string(n));
  const uint64_t sent = mono_us();
  for (;;) {
    if (auto answer = reports.field_answer(n)) return answer;
    if (mono_us() - sent >= kFieldReadUs) return std::nullopt;
    ctx.pause_us(kTypingPollUs);
  }
}

bool act_prefers_paste(const ActContext& ctx) {
  const auto front = front_of(ctx);
  return front && act_prefers_paste_app(front->first, ctx.state.apple);
}

ActStep type_by_keys(const ActContext& ctx, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto key = key_for_char(unicode::next_code_point(text, i));
    if (!key) continue;  // the caller refused such texts before
    if (key->second)
      if (auto r = act_send_input_guarded(ctx, key_event(kLeftShift, true)); !r) return r;
    if (auto r = act_send_input_guarded(ctx, key_event(key->first, true)); !r) return r;
    if (auto r = act_send_input_guarded(ctx, key_event(key->first, false)); !r) return r;
    if (key->second)
      if (auto r = act_send_input_guarded(ctx, key_event(kLeftShift, false)); !r) return r;
  }
  return {};
}

std::optional<LayoutReport> act_layout_now(const ActContext& ctx) {
  const uint64_t start = mono_us();
  for (;;) {
    if (auto r = ctx.session.reports.layout_now()) return r;
    if (mono_us() - start >= kLayoutReadUs) return std::nullopt;
    ctx.pause_us(kTypingPollUs);
  }
}

tl::expected<LayoutReport, Refusal> act_switch_layout(const ActContext& ctx, const std::string& target) {
  auto now = act_layout_now(ctx);
  if (!now)
    return act_refuse(ToolErrorCode::host_outdated,
                  "Quilmar on that computer is too old to switch its keyboard layout: ask the user to update it "
                  "there; meanwhile type with method unicode");
  if (std::find(now->available.begin(), now->available.end(), target) == now->available.end()) {
    std::string list;
    for (const std::string& name : now->available) list += (list.empty() ? "" : ", ") + name;
    return act_refuse(ToolErrorCode::layout_unavailable,
                  "that computer has no " + json::echo_cut(target) + " keyboard layout, only " + list + ": type with method unicode");
  }
  const uint64_t n = next_layout_number();
  ctx.host.send_control(ctx.session.id, "layout-set", target + " " + std::to_string(n));
  const uint64_t sent = mono_us();
  for (;;) {
    if (auto answer = ctx.session.reports.layout_answer(n)) {
      if (answer->now == target) return LayoutReport{answer->now, answer->available};
      return act_refuse(ToolErrorCode::layout_not_switched,
                    "the keyboard layout there stayed " + (answer->now.empty() ? std::string("unknown") : answer->now) +
                        ": the window in front did not take " + target +
                        ", nothing was typed. Click into the field you mean and try again, or type with method "
                        "unicode");
    }
    if (mono_us() - sent >= kLayoutSwitchUs)
      return act_refuse(ToolErrorCode::host_not_responding,
                    "the remote computer did not answer about its keyboard layout: take a screenshot, then try "
                    "again, or type with method unicode");
    if (auto r = act_check_may_act(ctx.session)) return tl::unexpected(std::move(*r));
    ctx.pause_us(kTypingPollUs);
  }
}

ActStep act_type(const ActContext& ctx, const Type& t, json::Value& rec, std::optional<TypedRecord>& check) {
  if (auto r = act_check_front_window(ctx, t.window, nullptr, false); !r) return r;
  const auto front = front_of(ctx);
  const bool viewer = front && act_viewer_app_match(front->first);
  // The field before typing, or why it is not known.
  std::optional<FieldReport> field;
  std::optional<std::string> unchecked;
  if (viewer) {
    unchecked = "a virtual machine or a remote desktop is in front: the field inside it is not known here";
  } else if (front && act_terminal_app(front->first)) {
    unchecked = "a terminal is in front: check its screen";
  } else if (auto read = act_read_field(ctx); !read) {
    unchecked = ctx.session.reports.field_supported() ? "the remote computer did not tell its field in time"
                                                      : "Quilmar on that computer is too old to tell its field";
  } else if (!*read) {
    unchecked = "nothing there has the focus";
  } else {
    field = std::move(**read);
    unchecked = typing_precheck(*field, t.text);
  }
  if (const FieldReport* full = act_element_filter(field ? &*field : nullptr, t.append.value_or(false),
                                                   ctx.state.last_typed_field))
    return act_refuse(ToolErrorCode::field_not_empty, field_not_empty_message(*full, ctx.state.apple));

  const bool clipboard_on = !ctx.session.clipboard_off;
  TypeMethod method = t.method.value_or(TypeMethod::auto_);
  if (method == TypeMethod::auto_)
    method = clipboard_on && (code_points(t.text) > kPasteAboveChars || act_prefers_paste(ctx)) ? TypeMethod::paste
                                                                                                 : TypeMethod::unicode;
  ActStep done;
  if (method == TypeMethod::paste && !clipboard_on) {
    rec.set("method", json::Value("unicode"));
    rec.set("note", json::Value("the remote clipboard is off in this session: typed instead"));
    done = act_type_chars(ctx, t.text);
  } else if (method == TypeMethod::unicode) {
    rec.set("method", json::Value("unicode"));
    done = act_type_chars(ctx, t.text);
  } else if (method == TypeMethod::keys) {
    for (size_t i = 0; i < t.text.size();) {
      const char32_t c = unicode::next_code_point(t.text, i);
      if (!key_for_char(c))
        return act_refuse(ToolErrorCode::bad_request,
                      debug_char_quoted(c) + " cannot be typed as keys (ASCII only); use method unicode or paste");
    }
    rec.set("method", json::Value("keys"));
    done = type_keys_method(ctx, t.text, viewer);
  } else {
    done = type_paste_method(ctx, t.text, rec);
  }
  if (!done) return done;
  if (unchecked || !field) {
    rec.set("checked", json::Value(false));
    rec.set("unchecked", json::Value(unchecked.value_or("nothing there has the focus")));
  } else {
    check = TypedRecord{std::move(*field), t.text};
  }
  return {};
}

ActStep act_field_check(const ActContext& ctx, const TypedRecord& typed, json::Value& rec) {
  const uint64_t start = mono_us();
  std::optional<FieldReport> previous;
  for (;;) {
    auto read = act_read_field(ctx);
    auto unchecked = [&](const char* why) {
      rec.set("checked", json::Value(false));
      rec.set("unchecked", json::Value(why));
      return ActStep{};
    };
    if (!read) return unchecked("the remote computer did not tell its field after the typing");
    ctx.state.field_input_us = ctx.state.last_input_us;
    if (!*read) return unchecked("nothing there has the focus after the typing");
    const FieldReport& now = **read;
    TypedCheck c = typed_check(typed.before, typed.text, now);
    ctx.state.last_typed_field = now;
    // A field that still moves may be catching up with the keys; one that reads the same twice is not.
    if (c.kind == TypedCheck::Kind::mismatch && !(previous && same_reading(*previous, now)) &&
        mono_us() - start < kFieldCheckUs) {
      previous = now;
      ctx.pause_us(kFieldRetryUs);
      continue;
    }
    switch (c.kind) {
    case TypedCheck::Kind::verified: rec.set("checked", json::Value(true)); return {};
    case TypedCheck::Kind::unverifiable:
      rec.set("checked", json::Value(false));
      rec.set("unchecked", json::Value(c.reason));
      return {};
    case TypedCheck::Kind::mismatch: break;
    }
    return act_refuse(ToolErrorCode::text_mismatch, text_mismatch_message(c, ctx.state.apple));
  }
}

}  // namespace quil::agent
