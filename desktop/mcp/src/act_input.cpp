// The acting guards and the one path every input event of an agent takes to the view.
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "quil/agent/act.h"
#include "quil/agent/shared.h"
#include "quil/base/clock.h"
#include "unicode.h"

namespace quil::agent {

void ActContext::pause_us(uint64_t us) const {
  if (sleep)
    sleep(us);
  else
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// ---- guards ----

std::optional<Refusal> act_check_may_act(AgentSession& s) {
  std::optional<std::string> state;
  {
    std::lock_guard lock(s.info_m);
    state = s.agent_state;
  }
  // The host's "stopped" and "disabled" end the agent's turn for good.
  if (state && (state->starts_with("stopped") || state->starts_with("disabled")))
    return Refusal{ToolErrorCode::stopped, std::string(kStoppedByHostRefusal)};
  if (s.closed) return Refusal{ToolErrorCode::session_closed, "the session is over"};
  {
    std::lock_guard lock(s.state_m);
    if (s.hold.hold == Hold::paused_by_user)
      return Refusal{ToolErrorCode::paused_by_human,
                     "the user took control in Quilmar; wait until they give it back, or ask them."};
    if (s.hold.hold == Hold::paused_by_host && mono_us() < s.hold.until_us)
      return Refusal{ToolErrorCode::paused_by_human,
                     "the person at the remote computer is using it right now; try again in a few seconds."};
  }
  std::lock_guard lock(s.info_m);
  if (s.blocked_app)
    return Refusal{ToolErrorCode::blocked_app,
                   *s.blocked_app + " is in front and agents may not use it; ask the user to switch away from it."};
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 13> kViewerWords{"vmware", "vmplayer",          "virtualbox", "vmconnect",
                                                         "mstsc",  "msrdc",             "com.parallels", "com.utmapp",
                                                         "com.microsoft.rdc", "parsec", "anydesk",   "teamviewer",
                                                         "rustdesk"};
constexpr std::array<std::string_view, 11> kFileManagers{
    "far.exe",       "dopus.exe",     "q-dir.exe",        "explorer.exe",      "totalcmd.exe",           "xyplorer.exe",
    "doublecmd.exe", "totalcmd64.exe", "com.apple.finder", "freecommander.exe", "com.cocoatech.pathfinder"};

bool holds_any(std::span<const uint16_t> chord, uint16_t a, uint16_t b) {
  return std::find(chord.begin(), chord.end(), a) != chord.end() ||
         std::find(chord.begin(), chord.end(), b) != chord.end();
}

}  // namespace

bool act_viewer_app_match(std::string_view app) {
  if (act_viewer_app_exact(app)) return true;
  const std::string name = unicode::lower(app);
  return std::any_of(kViewerWords.begin(), kViewerWords.end(),
                     [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

bool act_is_file_manager(std::string_view app) {
  const std::string name = unicode::lower(app);
  if (std::find(kFileManagers.begin(), kFileManagers.end(), name) != kFileManagers.end()) return true;
  return name.starts_with("com.binarynights.forklift") || name.starts_with("com.eltima.cmd1");
}

bool act_title_is_trash(std::string_view title) {
  const std::string t = unicode::lower(title);
  return t.find("корзина") != std::string::npos || t.find("recycle bin") != std::string::npos ||
         t.find("trash") != std::string::npos;
}

bool act_front_matches(std::string_view app, std::string_view title, std::string_view window) {
  if (window.empty()) return true;
  const std::string w = unicode::lower(window);
  return unicode::lower(app).find(w) != std::string::npos || unicode::lower(title).find(w) != std::string::npos;
}

DeleteChord act_delete_chord_kind(std::span<const uint16_t> chord) {
  if (chord.empty()) return DeleteChord::not_delete;
  const bool shift = holds_any(chord, kLeftShift, kRightShift), ctrl = holds_any(chord, kLeftCtrl, kRightCtrl),
             alt = holds_any(chord, kLeftAlt, kRightAlt), gui = holds_any(chord, kLeftGui, kRightGui);
  switch (chord.back()) {
  case kKeyDelete: return shift ? DeleteChord::deletes_for_good : DeleteChord::deletes_selection;
  case kKeyBackspace:
    if (!gui) return DeleteChord::not_delete;
    return alt || shift ? DeleteChord::deletes_for_good : DeleteChord::deletes_selection;
  case kKeyD: return ctrl && !alt && !gui ? DeleteChord::deletes_selection : DeleteChord::not_delete;
  default: return DeleteChord::not_delete;
  }
}

ActStep act_check_front_window(const ActContext& ctx, const std::optional<std::string>& window,
                               const std::vector<uint16_t>* chord, bool allow_delete) {
  const DeleteChord kind = chord ? act_delete_chord_kind(*chord) : DeleteChord::not_delete;
  if (!window && kind == DeleteChord::not_delete) return {};
  // The host needs a moment to report a window that the last click or key brought forward.
  if (ctx.state.last_input_us) {
    const uint64_t until = *ctx.state.last_input_us + 300'000, now = mono_us();
    if (now < until) ctx.pause_us(until - now);
  }
  std::optional<std::pair<std::string, std::string>> front;
  {
    std::lock_guard lock(ctx.session.info_m);
    front = ctx.session.front_window;
  }
  auto refuse = [](ToolErrorCode c, std::string m) { return tl::unexpected(Refusal{c, std::move(m)}); };
  if (window) {
    if (!front)
      return refuse(ToolErrorCode::wrong_window,
                    "the remote computer has not said which window is in front: nothing was sent; take a screenshot "
                    "and click into the window you mean");
    if (!act_front_matches(front->first, front->second, *window))
      return refuse(ToolErrorCode::wrong_window, "in front is " + front_window_text(front->first, front->second) +
                                                     ", not " + *window +
                                                     ": nothing was sent; click into the window you mean, then "
                                                     "try again");
  }
  if (kind == DeleteChord::not_delete) return {};
  // A delete chord with no window known could land in a file manager: only on the agent's word.
  if (!front) {
    if (allow_delete) return {};
    return refuse(ToolErrorCode::delete_blocked,
                  "the remote computer has not said which window is in front, and there this may delete files: "
                  "nothing was sent. Take a screenshot and click into the window you mean; if the user asked you "
                  "to delete exactly what is selected, call again with allow_delete: true");
  }
  const auto& [app, title] = *front;
  if (act_viewer_app_exact(app)) {
    const std::string viewer = app + " \u00AB" + title + "\u00BB, a virtual machine or a remote desktop";
    if (kind == DeleteChord::deletes_for_good)
      return refuse(ToolErrorCode::delete_blocked, "in front is " + viewer +
                                                       ": inside it this may delete files for good, and an agent "
                                                       "never does that; ask the user to do it");
    if (allow_delete) return {};
    return refuse(ToolErrorCode::delete_blocked,
                  "in front is " + viewer +
                      ": which window inside it has the focus is not known, and there this may delete files: "
                      "nothing was sent. If the user asked you to delete exactly what is selected inside, or you "
                      "edit text there, check on a zoom where the focus is, then call again with allow_delete: true");
  }
  if (act_is_file_manager(app)) {
    const std::string shown = front_window_text(app, title);
    if (kind == DeleteChord::deletes_for_good || act_title_is_trash(title))
      return refuse(ToolErrorCode::delete_blocked,
                    "in " + shown + " this deletes files for good: an agent never does that; ask the user to do it");
    if (allow_delete) return {};
    return refuse(ToolErrorCode::delete_blocked,
                  "in front is " + shown +
                      ", where this deletes the selected files: nothing was sent. If you meant another window, "
                      "click into it first; if the user asked you to delete exactly these files, call again with "
                      "allow_delete: true");
  }
  return {};
}

// ---- confirmed input ----

ActStep act_send_input_confirmed(const ActContext& ctx, const InputEvent& e, uint64_t deadline_us) {
  for (;;) {
    const InputAnswer a = ctx.host.send_input(ctx.session.id, e);
    if (a == InputAnswer::no_view) return tl::unexpected(Refusal{ToolErrorCode::session_closed, "the session is over"});
    if (a == InputAnswer::refused)
      return tl::unexpected(Refusal{ToolErrorCode::paused_by_human, "the user switched the session to view only"});
    if (a == InputAnswer::accepted) break;
    if (mono_us() >= deadline_us)
      return tl::unexpected(Refusal{ToolErrorCode::host_not_responding,
                                    "the remote computer stopped taking input for 5 s (busy there, or the network); "
                                    "take a screenshot to see what arrived"});
    ctx.pause_us(kInputRetryUs);
  }
  ActState& st = ctx.state;
  st.last_input_us = mono_us();
  if (e.kind <= 2 && e.x >= 0 && e.x != kNoPosition) st.pointer = std::pair{e.x, e.y};
  auto keep = [&](auto& list, auto item) {
    if (e.down) {
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    } else {
      list.erase(std::remove(list.begin(), list.end(), item), list.end());
    }
  };
  if (e.kind == 1) keep(st.held_buttons, e.button);
  if (e.kind == 3) keep(st.held_keys, e.key);
  return {};
}

ActStep act_send_input_guarded(const ActContext& ctx, const InputEvent& e) {
  const bool release = (e.kind == 1 || e.kind == 3) && !e.down;
  if (!release)
    if (auto r = act_check_may_act(ctx.session)) return tl::unexpected(std::move(*r));
  return act_send_input_confirmed(ctx, e, mono_us() + kInputDeadlineUs);
}

InputEvent key_event(uint16_t key, bool down) {
  InputEvent e;
  e.kind = 3;
  e.key = key;
  e.down = down;
  return e;
}

InputEvent pointer_event(uint8_t kind, int32_t x, int32_t y, uint32_t button, bool down) {
  InputEvent e;
  e.kind = kind;
  e.x = x;
  e.y = y;
  e.button = button;
  e.down = down;
  return e;
}

ActStep act_key_chord(const ActContext& ctx, std::span<const uint16_t> keys) {
  for (uint16_t k : keys)
    if (auto r = act_send_input_guarded(ctx, key_event(k, true)); !r) return r;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (auto r = act_send_input_guarded(ctx, key_event(*it, false)); !r) return r;
  return {};
}

ActStep act_type_chars(const ActContext& ctx, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = unicode::next_code_point(text, i);
    if (c == U'\r') continue;
    if (c == U'\t' || c == U'\n') {
      const uint16_t key = c == U'\t' ? kKeyTab : kKeyReturn;
      if (auto r = act_key_chord(ctx, std::span(&key, 1)); !r) return r;
      continue;
    }
    InputEvent e;
    e.kind = 4;
    e.character = c;
    if (auto r = act_send_input_guarded(ctx, e); !r) return r;
  }
  return {};
}

tl::expected<MappedPoint, Refusal> act_target_point(const ActContext& ctx, const std::optional<Point>& coordinate) {
  if (!coordinate) {
    if (!ctx.state.pointer) return tl::unexpected(Refusal{ToolErrorCode::bad_request, "give a coordinate"});
    return MappedPoint{ctx.state.pointer->first, ctx.state.pointer->second, false};
  }
  if (!ctx.state.geometry)
    return tl::unexpected(Refusal{ToolErrorCode::bad_request, "take a screenshot first: coordinates are its pixels"});
  const auto [w, h] = act_screen_size(ctx.session);
  auto p = act_map_point(*ctx.state.geometry, w, h, (*coordinate)[0], (*coordinate)[1]);
  if (!p) return tl::unexpected(Refusal{ToolErrorCode::bad_request, std::move(p.error())});
  return *p;
}

tl::expected<json::Value, Refusal> act_click_sequence(const ActContext& ctx, const Click& click, uint32_t button,
                                                      uint32_t count) {
  auto target = click.ref && !click.coordinate ? act_resolve_ref(ctx, *click.ref)
                                               : act_target_point(ctx, click.coordinate);
  if (!target) return tl::unexpected(std::move(target.error()));
  std::vector<uint16_t> mods;
  if (click.text) {
    auto m = act_parse_modifiers(*click.text);
    if (!m) return tl::unexpected(Refusal{ToolErrorCode::bad_request, std::move(m.error())});
    mods = std::move(*m);
  }
  auto send = [&](const InputEvent& e) { return act_send_input_guarded(ctx, e); };
  if (auto r = send(pointer_event(0, target->x, target->y)); !r) return tl::unexpected(r.error());
  for (uint16_t k : mods)
    if (auto r = send(key_event(k, true)); !r) return tl::unexpected(r.error());
  for (uint32_t i = 0; i < count; ++i)
    for (bool down : {true, false}) {
      if (auto r = send(pointer_event(1, target->x, target->y, button, down)); !r) return tl::unexpected(r.error());
    }
  for (auto it = mods.rbegin(); it != mods.rend(); ++it)
    if (auto r = send(key_event(*it, false)); !r) return tl::unexpected(r.error());
  json::Value out = json::Object{};
  out.set("rescaled", json::Value(target->rescaled));
  return out;
}

void act_release_held(const ActContext& ctx) {
  const uint64_t deadline = mono_us() + 1'000'000;
  ActState& st = ctx.state;
  const auto [x, y] = st.pointer.value_or(std::pair{0, 0});
  for (auto buttons = st.held_buttons; !buttons.empty(); buttons.pop_back()) {
    (void)act_send_input_confirmed(ctx, pointer_event(1, x, y, buttons.back(), false), deadline);
  }
  for (auto keys = st.held_keys; !keys.empty(); keys.pop_back())
    (void)act_send_input_confirmed(ctx, key_event(keys.back(), false), deadline);
  st.held_pending = !st.held_buttons.empty() || !st.held_keys.empty();
}

}  // namespace quil::agent
