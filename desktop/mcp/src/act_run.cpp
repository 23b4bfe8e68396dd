// The action runner and the act batch: each action behind the guards and the rate limit, its input,
// the settle wait and the expect_change_in watch; then the call's result with its lines, the
// closing screenshot and the "In front" line.
#include <atomic>
#include <cmath>
#include <variant>

#include "quil/agent/act.h"
#include "quil/agent/clipboard.h"
#include "quil/agent/engine.h"
#include "quil/agent/field_text.h"
#include "quil/agent/files.h"
#include "quil/agent/shared.h"
#include "quil/agent/validate.h"
#include "quil/base/clock.h"

namespace quil::agent {

namespace {

constexpr uint64_t kDragStepUs = 15'000;
constexpr int kDragSteps = 8;
constexpr double kBudget = 10.0;  // actions a second, and the bucket's size
constexpr uint64_t kWaitForDefaultMs = 10'000;
constexpr uint64_t kCopyWaitMs = 1500;
constexpr uint64_t kClipboardConfirmUs = 3'000'000;

using Outcome = tl::expected<ActionOutcome, Refusal>;

Outcome refuse(ToolErrorCode code, std::string message) { return tl::unexpected(Refusal{code, std::move(message)}); }

enum class Class : uint8_t { looking, budgeted, acting };

Class action_class(const Action& a) {
  switch (action_kind(a)) {
  case ActionKind::screenshot: case ActionKind::zoom: case ActionKind::cursor_position: case ActionKind::wait:
  case ActionKind::wait_for: case ActionKind::clipboard_read: case ActionKind::inspect:
    return Class::looking;
  case ActionKind::layout: return std::get<Layout>(a).language ? Class::budgeted : Class::looking;
  case ActionKind::clipboard_write: return Class::budgeted;
  default: return Class::acting;
  }
}

// The token bucket: refilled at 10 a second up to 10; a wait of up to 2 s is slept through.
std::optional<Refusal> take_budget(const ActContext& ctx) {
  ActState& st = ctx.state;
  for (;;) {
    const uint64_t now = mono_us();
    if (st.refilled_us) st.allowance = std::min(kBudget, st.allowance + kBudget * double(now - *st.refilled_us) / 1e6);
    st.refilled_us = now;
    if (st.allowance >= 1.0) {
      st.allowance -= 1.0;
      return std::nullopt;
    }
    const double wait_s = (1.0 - st.allowance) / kBudget;
    // The bucket never goes below zero, so this stays unreachable; kept as the limit's last word.
    if (wait_s > 2.0) return Refusal{ToolErrorCode::rate_limited, "more than 10 actions a second; slow down"};
    ctx.pause_us(uint64_t(std::ceil(wait_s * 1e6)));
  }
}

InputEvent move_to(int32_t x, int32_t y) { return pointer_event(0, x, y); }

const std::optional<Box>* expect_box(const Action& a) {
  if (const Click* c = action_click(a)) return &c->expect_change_in;
  if (auto* t = std::get_if<Type>(&a)) return &t->expect_change_in;
  if (auto* k = std::get_if<Key>(&a)) return &k->expect_change_in;
  if (auto* h = std::get_if<HoldKey>(&a)) return &h->expect_change_in;
  return nullptr;
}

std::string not_here(ActionKind kind) {
  return std::string(action_kind_name(kind)) + " is not available in this version of Quilmar yet";
}

// The action itself (step 5): fills the record and items; a refusal ends the action.
ActStep run_variant(const ActContext& ctx, const Action& action, ActionOutcome& out, std::optional<TypedRecord>& typed,
                    uint64_t status_baseline, bool copy_seen) {
  json::Value& rec = out.record;
  auto fail = [](ToolErrorCode c, std::string m) { return tl::unexpected(Refusal{c, std::move(m)}); };
  auto send = [&](const InputEvent& e) { return act_send_input_guarded(ctx, e); };
  auto modifiers = [](const std::optional<std::string>& text) -> tl::expected<std::vector<uint16_t>, Refusal> {
    if (!text) return std::vector<uint16_t>{};
    auto m = act_parse_modifiers(*text);
    if (!m) return tl::unexpected(Refusal{ToolErrorCode::bad_request, std::move(m.error())});
    return *m;
  };
  const ActionKind kind = action_kind(action);
  switch (kind) {
  case ActionKind::screenshot: {
    auto shot = act_take_screenshot(ctx, std::get<Screenshot>(action).max_side);
    if (!shot) return fail(ToolErrorCode::session_closed, shot.error());
    out.items.push_back(tool_text_content(std::move(shot->second)));
    out.items.push_back(std::move(shot->first));
    return {};
  }
  case ActionKind::zoom: {
    const Zoom& z = std::get<Zoom>(action);
    if (!ctx.state.geometry) return fail(ToolErrorCode::bad_request, "take a screenshot first");
    const auto [w, h] = act_screen_size(ctx.session);
    auto a = act_map_point(*ctx.state.geometry, w, h, z.region[0], z.region[1]);
    if (!a) return fail(ToolErrorCode::bad_request, a.error());
    auto b = act_map_point(*ctx.state.geometry, w, h, std::max(z.region[2] - 1, z.region[0]),
                           std::max(z.region[3] - 1, z.region[1]));
    if (!b) return fail(ToolErrorCode::bad_request, b.error());
    const Region box{uint32_t(std::max(a->x, 0)), uint32_t(std::max(a->y, 0)), uint32_t(std::max(b->x, 0)) + 1,
                     uint32_t(std::max(b->y, 0)) + 1};
    auto pic = ctx.host.screenshot(ctx.session.id, box, z.max_side.value_or(ctx.state.picture_max), true, 0);
    if (!pic) return fail(ToolErrorCode::session_closed, "no picture");
    out.items.push_back(tool_image_content(pic->bytes, pic->mime));
    rec.set("zoomed", json::Array{json::Value(pic->picture_w), json::Value(pic->picture_h)});
    return {};
  }
  case ActionKind::cursor_position: {
    if (!ctx.state.geometry) return fail(ToolErrorCode::bad_request, "take a screenshot first");
    const auto [sw, sh] = act_screen_size(ctx.session);
    const auto [px, py] = ctx.state.pointer.value_or(std::pair{0, 0});
    // A zero screen side would divide by zero: the point is then the picture's origin.
    const uint64_t x = sw ? uint64_t(uint32_t(std::max(px, 0))) * ctx.state.geometry->picture_w / sw : 0;
    const uint64_t y = sh ? uint64_t(uint32_t(std::max(py, 0))) * ctx.state.geometry->picture_h / sh : 0;
    rec.set("coordinate", json::Array{json::Value(x), json::Value(y)});
    return {};
  }
  case ActionKind::left_click: case ActionKind::right_click: case ActionKind::middle_click:
  case ActionKind::double_click: case ActionKind::triple_click: {
    const uint32_t button = kind == ActionKind::right_click ? 3 : kind == ActionKind::middle_click ? 2 : 1;
    const uint32_t count = kind == ActionKind::double_click ? 2 : kind == ActionKind::triple_click ? 3 : 1;
    auto r = act_click_sequence(ctx, *action_click(action), button, count);
    if (!r) return tl::unexpected(std::move(r.error()));
    rec = std::move(*r);
    return {};
  }
  case ActionKind::left_click_drag: {
    const LeftClickDrag& d = std::get<LeftClickDrag>(action);
    auto from = act_target_point(ctx, d.start_coordinate);
    if (!from) return tl::unexpected(std::move(from.error()));
    auto to = act_target_point(ctx, d.coordinate);
    if (!to) return tl::unexpected(std::move(to.error()));
    rec.set("rescaled", json::Value(to->rescaled));
    auto mods = modifiers(d.text);
    if (!mods) return tl::unexpected(std::move(mods.error()));
    if (auto r = send(move_to(from->x, from->y)); !r) return r;
    for (uint16_t k : *mods)
      if (auto r = send(key_event(k, true)); !r) return r;
    if (auto r = send(pointer_event(1, from->x, from->y, 1, true)); !r) return r;
    for (int i = 1; i <= kDragSteps; ++i) {
      ctx.pause_us(kDragStepUs);
      const int64_t x = from->x + (int64_t(to->x) - from->x) * i / kDragSteps;
      const int64_t y = from->y + (int64_t(to->y) - from->y) * i / kDragSteps;
      if (auto r = send(move_to(int32_t(x), int32_t(y))); !r) return r;
    }
    if (auto r = send(pointer_event(1, to->x, to->y, 1, false)); !r) return r;
    for (auto it = mods->rbegin(); it != mods->rend(); ++it)
      if (auto r = send(key_event(*it, false)); !r) return r;
    return {};
  }
  case ActionKind::mouse_move: {
    auto p = act_target_point(ctx, std::get<MouseMove>(action).coordinate);
    if (!p) return tl::unexpected(std::move(p.error()));
    rec.set("rescaled", json::Value(p->rescaled));
    return send(move_to(p->x, p->y));
  }
  case ActionKind::left_mouse_down: case ActionKind::left_mouse_up: {
    auto p = act_target_point(ctx, std::nullopt);
    if (!p) return tl::unexpected(std::move(p.error()));
    return send(pointer_event(1, p->x, p->y, 1, kind == ActionKind::left_mouse_down));
  }
  case ActionKind::scroll: {
    const Scroll& s = std::get<Scroll>(action);
    auto p = s.ref && !s.coordinate ? act_resolve_ref(ctx, *s.ref) : act_target_point(ctx, s.coordinate);
    if (!p) return tl::unexpected(std::move(p.error()));
    rec.set("rescaled", json::Value(p->rescaled));
    const int32_t n = int32_t(std::min<uint32_t>(s.scroll_amount, INT32_MAX));
    InputEvent wheel = pointer_event(2, p->x, p->y);
    switch (s.scroll_direction) {
    case ScrollDirection::up: wheel.dy = n; break;
    case ScrollDirection::down: wheel.dy = -n; break;
    case ScrollDirection::left: wheel.dx = -n; break;
    case ScrollDirection::right: wheel.dx = n; break;
    }
    auto mods = modifiers(s.text);
    if (!mods) return tl::unexpected(std::move(mods.error()));
    for (uint16_t k : *mods)
      if (auto r = send(key_event(k, true)); !r) return r;
    if (auto r = send(move_to(p->x, p->y)); !r) return r;
    if (auto r = send(wheel); !r) return r;
    for (auto it = mods->rbegin(); it != mods->rend(); ++it)
      if (auto r = send(key_event(*it, false)); !r) return r;
    return {};
  }
  case ActionKind::type: return act_type(ctx, std::get<Type>(action), rec, typed);
  case ActionKind::key: {
    const Key& k = std::get<Key>(action);
    auto chord = chord_parse(k.text);
    if (!chord) return fail(ToolErrorCode::bad_request, std::move(chord.error()));
    if (auto r = act_check_front_window(ctx, k.window, &*chord, k.allow_delete.value_or(false)); !r) return r;
    const uint32_t times = std::max<uint32_t>(1, k.repeat.value_or(1));
    for (uint32_t i = 0; i < times; ++i)
      if (auto r = act_key_chord(ctx, *chord); !r) return r;
    rec.set("copy", json::Value(chord_copies(*chord)));
    return {};
  }
  case ActionKind::hold_key: {
    const HoldKey& h = std::get<HoldKey>(action);
    auto chord = chord_parse(h.text);
    if (!chord) return fail(ToolErrorCode::bad_request, std::move(chord.error()));
    if (auto r = act_check_front_window(ctx, h.window, &*chord, h.allow_delete.value_or(false)); !r) return r;
    for (uint16_t key : *chord)
      if (auto r = send(key_event(key, true)); !r) return r;
    if (h.duration > 0) ctx.pause_us(uint64_t(h.duration * 1e6));
    for (auto it = chord->rbegin(); it != chord->rend(); ++it)
      if (auto r = send(key_event(*it, false)); !r) return r;
    return {};
  }
  case ActionKind::wait: {
    const double d = std::get<Wait>(action).duration;
    if (d > 0) ctx.pause_us(uint64_t(d * 1e6));
    return {};
  }
  case ActionKind::switch_display: {
    const DisplaySel& d = std::get<SwitchDisplay>(action).display;
    ctx.host.send_control(ctx.session.id, "display", d.index ? std::to_string(*d.index) : "all");
    ctx.state.geometry.reset();
    rec.set("display", d.index ? json::Value(*d.index) : json::Value("all"));
    return {};
  }
  case ActionKind::layout: {
    const Layout& l = std::get<Layout>(action);
    std::optional<LayoutReport> now;
    if (l.language) {
      auto code = layout_language_code(*l.language);
      if (!code) return fail(ToolErrorCode::bad_request, "language: a language code such as en, ru or de");
      auto switched = act_switch_layout(ctx, *code);
      if (!switched) return tl::unexpected(std::move(switched.error()));
      now = std::move(*switched);
    } else {
      now = act_layout_now(ctx);
      if (!now)
        return fail(ToolErrorCode::host_outdated, "Quilmar on that computer is too old to tell its keyboard layout: "
                                                  "ask the user to update it there");
    }
    json::Array names;
    for (const std::string& n : now->available) names.push_back(json::Value(n));
    rec.set("layout", json::Value(now->now));
    rec.set("layouts", std::move(names));
    return {};
  }
  case ActionKind::inspect: {
    auto r = act_inspect(ctx, std::get<Inspect>(action));
    if (!r) return tl::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  case ActionKind::clipboard_read: case ActionKind::clipboard_write: {
    // Reading the clipboard and offering files need the folders and the transfer table; a text does not.
    const bool text_write = kind == ActionKind::clipboard_write && std::get<ClipboardWrite>(action).text;
    if (!ctx.roots && !text_write) return fail(ToolErrorCode::clipboard_disabled, "the clipboard is not served here");
    RunContext rc;
    rc.host = &ctx.host;
    rc.session = ctx.session.id;
    if (ctx.roots) rc.roots = *ctx.roots;
    rc.wait = [&ctx](uint64_t us, const AgentTransfers*, uint64_t) { ctx.pause_us(us); };
    if (kind == ActionKind::clipboard_read) {
      const ClipboardRead& c = std::get<ClipboardRead>(action);
      const uint64_t wait_ms = c.wait_ms.value_or(copy_seen ? kCopyWaitMs : 0);
      auto r = clipboard_tool(rc, copy_seen ? std::optional(status_baseline) : std::nullopt, wait_ms,
                              c.max_side.value_or(ctx.state.picture_max), c.save.value_or(false));
      if (!r) return fail(r.error().code, std::move(r.error().message));
      rec = std::move(r->details);
      out.items.push_back(std::move(r->content));
      return {};
    }
    const ClipboardWrite& c = std::get<ClipboardWrite>(action);
    auto w = agent_clipboard_write_run(rc, c.text, c.image_path, c.file_paths);
    if (!w) return fail(w.error().code, std::move(w.error().message));
    const ViewReply reply = mcp_view_reply(ctx.host, ctx.session.id, w->word, kClipboardConfirmUs, rc.sleeper());
    if (reply != ViewReply::confirmed) {
      std::string why =
          "it did not get into the remote clipboard (busy there, or the network): try again, or type the text";
      // Files that did not get there are no upload to paste: the offer is withdrawn and the record ends.
      if (const json::Value* id = w->details.find("transfer"); id && id->is_string()) {
        if (reply == ViewReply::refused) why = std::string(kMsgFilesRefused);
        if (auto t = rc.roots.transfers->get(id->as_string())) ctx.host.cancel_offer(ctx.session.id, t->offer_id);
        rc.roots.transfers->set_state(id->as_string(), TransferState::failed, why);
      }
      return fail(ToolErrorCode::transfer_failed, std::move(why));
    }
    rec = std::move(w->details);
    return {};
  }
  default: return fail(ToolErrorCode::bad_request, not_here(kind));
  }
}

void apply_settle(const ActContext& ctx, const ChangeBaseline& base, const SettleOutcome& o, json::Value& rec) {
  ActState& st = ctx.state;
  st.still_changing = o.kind == Settle::still_changing;
  const bool changed = o.kind != Settle::unchanged;
  rec.set("changed", json::Value(changed));
  rec.set("settled_ms", json::Value(o.ms));
  if (st.still_changing) rec.set("still_changing", json::Value(true));
  auto now = ctx.host.frame_thumbnail(ctx.session.id, kThumbSide);
  if (changed && now && base.thumb)
    if (auto box = act_change_region(ctx, *base.thumb, *now))
      rec.set("region", json::Array{json::Value((*box)[0]), json::Value((*box)[1]), json::Value((*box)[2]),
                                    json::Value((*box)[3])});
  if (now) st.reference = std::move(*now);
}

std::optional<Refusal> settle_refusal(const SettleOutcome& o) {
  if (o.kind == Settle::session_gone) return Refusal{ToolErrorCode::session_closed, "the session is over"};
  if (o.kind == Settle::not_confirmed)
    return Refusal{ToolErrorCode::host_not_responding,
                   "the remote computer did not confirm the input within 1 s (busy there, or the network); take a "
                   "screenshot to see what arrived"};
  return std::nullopt;
}

Outcome wait_for(const ActContext& ctx, const WaitFor& w) {
  const uint64_t timeout = w.timeout_ms.value_or(kWaitForDefaultMs);
  const ChangeBaseline base = act_take_baseline(ctx, false);
  const uint32_t frame = ctx.host.last_frame(ctx.session.id).value_or(0);
  const SettleOutcome o =
      act_settle_wait(ctx, base, SettleLimits{1000, timeout, 150, timeout, false}, &ctx.state.ignore_mask, frame);
  ctx.state.still_changing = o.kind == Settle::still_changing;
  if (auto now = ctx.host.frame_thumbnail(ctx.session.id, kThumbSide)) ctx.state.reference = std::move(*now);
  if (o.kind == Settle::session_gone) return refuse(ToolErrorCode::session_closed, "the session is over");
  if (o.kind == Settle::not_confirmed)
    return refuse(ToolErrorCode::host_not_responding,
                  "the remote computer did not confirm the input (busy there, or the network)");
  ActionOutcome out;
  const bool changed = o.kind != Settle::unchanged || w.until == WaitUntil::settled;
  out.record.set("changed", json::Value(changed));
  if (o.kind == Settle::still_changing) out.record.set("still_changing", json::Value(true));
  out.record.set("settled_ms", json::Value(o.ms));
  return out;
}

}  // namespace

tl::expected<ActionOutcome, Refusal> act_one_action(const ActContext& ctx, const Action& action,
                                                    uint64_t status_baseline, bool copy_seen) {
  // 1. May the agent act at all.
  if (auto r = act_check_may_act(ctx.session)) return tl::unexpected(std::move(*r));
  const Class cls = action_class(action);
  // 2. The rate limit.
  if (cls != Class::looking)
    if (auto r = take_budget(ctx)) return tl::unexpected(std::move(*r));
  if (action_kind(action) == ActionKind::wait_for) return wait_for(ctx, std::get<WaitFor>(action));
  // 3. Baseline and motion watch.
  ChangeBaseline base;
  if (cls == Class::acting) base = act_take_baseline(ctx, true);
  // 4. Box capture, before anything is sent.
  std::optional<ExpectCheck> check;
  if (const auto* box = expect_box(action); box && *box) {
    auto c = act_prepare_expect_change(ctx, **box);
    if (!c) return tl::unexpected(std::move(c.error()));
    check = std::move(*c);
  }
  // 5. The action.
  ActionOutcome out;
  std::optional<TypedRecord> typed;
  if (auto r = run_variant(ctx, action, out, typed, status_baseline, copy_seen); !r)
    return tl::unexpected(std::move(r.error()));
  // 6. The clipboard text a paste replaced goes back whatever happens next: leaving the agent's text
  // there would lose the person's own clipboard content.
  std::optional<std::string> restore = std::move(ctx.state.clipboard_restore);
  ctx.state.clipboard_restore.reset();
  auto put_back = [&] {
    if (restore) ctx.host.send_request(ctx.session.id, *restore);
  };
  std::optional<Refusal> pending;
  if (cls == Class::acting) {
    const uint32_t frame = ctx.host.last_frame(ctx.session.id).value_or(0);
    SettleLimits limits = ctx.settle;
    if (action_kind(action) == ActionKind::switch_display) limits.first_change_ms = 2000;
    const SettleOutcome o = act_settle_wait(ctx, base, limits, &ctx.state.ignore_mask, frame);
    if (auto r = settle_refusal(o)) {
      put_back();
      return tl::unexpected(std::move(*r));
    }
    apply_settle(ctx, base, o, out.record);
  }
  // 7. The expect_change_in watch.
  if (check) {
    auto w = act_watch_expect_change(ctx, *check);
    if (!w) {
      put_back();
      return tl::unexpected(std::move(w.error()));
    }
    if (*w == 0) {
      out.record.set("landed", json::Value(true));
    } else {
      pending = Refusal{ToolErrorCode::unexpected_focus,
                        act_expect_change_message(check->box, *w, out.record.find("region"))};
    }
  }
  // 8. The field check after typing. A field that reads otherwise says more than a box that did not
  // change, so its text_mismatch takes the place of a pending unexpected_focus.
  if (typed)
    if (auto r = act_field_check(ctx, *typed, out.record); !r) pending = std::move(r.error());
  // 9. Finish.
  put_back();
  if (pending) return tl::unexpected(std::move(*pending));
  return out;
}

std::string act_outcome_summary(const json::Value& r) {
  std::string out = "ok";
  auto part = [&](const std::string& p) { out += ", " + p; };
  if (auto* v = r.find("changed"); v && v->is_bool()) part(v->as_bool() ? "changed" : "no change");
  if (auto* v = r.find("still_changing"); v && v->is_bool() && v->as_bool()) part("still changing (video or animation?)");
  if (auto* v = r.find("settled_ms"); v && v->is_u64()) part(std::to_string(v->as_u64()) + " ms");
  if (auto* v = r.find("region")) part("region " + json::compact_text(*v));
  if (auto* v = r.find("layout"); v && v->is_string()) {
    std::string list;
    if (auto* l = r.find("layouts"); l && l->is_array())
      for (const json::Value& e : l->as_array())
        if (e.is_string()) list += (list.empty() ? "" : ", ") + e.as_string();
    part("layout " + (v->as_string().empty() ? std::string("unknown") : v->as_string()) + " (there: " + list + ")");
  }
  if (auto* v = r.find("checked"); v && v->is_bool()) {
    if (v->as_bool()) {
      part("the field reads it");
    } else {
      const json::Value* why = r.find("unchecked");
      part("not checked: " + (why && why->is_string() ? why->as_string() : std::string()));
    }
  }
  if (auto* v = r.find("landed"); v && v->is_bool() && v->as_bool()) part("it showed inside expect_change_in");
  if (auto* v = r.find("rescaled"); v && v->is_bool() && v->as_bool())
    part("the screen size changed since your screenshot: point rescaled, take a new screenshot");
  return out;
}

tl::expected<std::pair<json::Value, std::string>, std::string> act_take_screenshot(const ActContext& ctx,
                                                                                    std::optional<uint32_t> limit) {
  const uint32_t side = limit.value_or(ctx.state.picture_max);
  auto pic = ctx.host.screenshot(ctx.session.id, std::nullopt, side, false, 80);
  if (!pic) return tl::unexpected(std::string("no picture yet"));
  ctx.state.geometry = PictureGeometry{pic->frame_w, pic->frame_h, pic->picture_w, pic->picture_h};
  {
    std::lock_guard lock(ctx.session.info_m);
    ctx.session.screen_size = std::pair{pic->frame_w, pic->frame_h};
  }
  ctx.state.picture_max = side;
  if (auto t = ctx.host.frame_thumbnail(ctx.session.id, kThumbSide)) ctx.state.reference = std::move(*t);
  std::string text = "Screenshot " + std::to_string(pic->picture_w) + "x" + std::to_string(pic->picture_h) + " of " +
                     std::to_string(pic->frame_w) + "x" + std::to_string(pic->frame_h) +
                     ". Coordinates: pixels of this image.";
  return std::pair{tool_image_content(pic->bytes, pic->mime), std::move(text)};
}

uint64_t act_next_restore_number() {
  static std::atomic<uint64_t> counter{uint64_t(1) << 40};
  return counter.fetch_add(1);
}

void act_restore_layout(const ActContext& ctx) {
  std::optional<std::string> name = std::move(ctx.state.restore_layout);
  ctx.state.restore_layout.reset();
  if (!name) return;
  ctx.host.send_control(ctx.session.id, "layout-set", *name + " " + std::to_string(act_next_restore_number()));
}

namespace {

// The closing steps: screenshot, guard line, transfers, the "In front" line and the structured content.
json::Value act_close(const ActContext& ctx, const ActArgs& args, json::Array content, json::Array results,
                      bool failed, bool changed, const std::optional<uint64_t>& started_input_us) {
  const bool last_is_shot = !args.actions.empty() && action_kind(args.actions.back()) == ActionKind::screenshot;
  if (args.screenshot != ShotMode::never && !last_is_shot &&
      (args.screenshot == ShotMode::always || changed))
    if (auto shot = act_take_screenshot(ctx, std::nullopt)) {
      content.push_back(tool_text_content(std::move(shot->second)));
      content.push_back(std::move(shot->first));
    }
  if (failed && !results.empty()) {
    const json::Value* code = results.front().find("code");
    const json::Value* error = results.front().find("error");
    if (code && code->is_string() && error && error->is_string() &&
        (code->as_string() == "paused_by_human" || code->as_string() == "blocked_app" ||
         code->as_string() == "stopped"))
      content.insert(content.begin(), tool_text_content(code->as_string() + ": " + error->as_string()));
  }
  json::Value screen = nullptr;
  if (const auto& g = ctx.state.geometry) {
    screen = json::Object{};
    screen.set("image", json::Array{json::Value(g->picture_w), json::Value(g->picture_h)});
    screen.set("picture", json::Array{json::Value(g->frame_w), json::Value(g->frame_h)});
  }
  if (ctx.transfers)
    for (std::string& line : ctx.transfers()) content.push_back(tool_text_content(std::move(line)));
  std::optional<std::pair<std::string, std::string>> front;
  {
    std::lock_guard lock(ctx.session.info_m);
    front = ctx.session.front_window;
  }
  const HostReports& reports = ctx.session.reports;
  std::optional<LayoutReport> layout = ctx.layout ? ctx.layout() : reports.layout_now();
  std::optional<FieldReport> field;
  // Inside a virtual machine or a remote desktop the field the host sees is not the one in focus;
  // without a window in front there is no line to show it in. After input of this call that no field
  // reading has seen yet, the host's last report may be older than the input: it is asked afresh.
  const std::optional<uint64_t>& input = ctx.state.last_input_us;
  if (front && !act_viewer_app_match(front->first)) {
    if (input != started_input_us && input != ctx.state.field_input_us) {
      if (auto read = act_read_field(ctx)) field = std::move(*read);
    } else {
      field = ctx.field ? ctx.field() : reports.field_supported() ? reports.current_field() : std::nullopt;
    }
  }
  json::Value front_json = nullptr;
  if (front) {
    std::string line = "In front: " + front_window_text(front->first, front->second);
    if (layout && !layout->now.empty()) line += ", layout " + layout->now;
    if (field) line += ", " + focused_field_text(*field);
    line += ".";
    content.push_back(tool_text_content(std::move(line)));
    front_json = json::Object{};
    front_json.set("app", json::Value(front->first));
    front_json.set("title", json::Value(front->second));
    front_json.set("remote", json::Value(act_viewer_app_exact(front->first)));
    if (field) front_json.set("field", act_field_to_json(*field));
  }
  json::Value layout_json = nullptr;
  if (layout) {
    layout_json = json::Object{};
    layout_json.set("now", json::Value(layout->now));
    json::Array names;
    for (const std::string& n : layout->available) names.push_back(json::Value(n));
    layout_json.set("available", std::move(names));
  }
  json::Value structured = json::Object{};
  structured.set("results", std::move(results));
  structured.set("screen", std::move(screen));
  structured.set("front", std::move(front_json));
  structured.set("layout", std::move(layout_json));
  return tool_call_result(std::move(content), std::move(structured), failed);
}

uint64_t status_counter(const ActContext& ctx) {
  auto s = ctx.host.view_status(ctx.session.id);
  return s ? s->sequence : 0;
}

}  // namespace

json::Value act_run_actions(const ActArgs& args, const ActContext& ctx) {
  if (auto why = act_validate_actions(args.actions)) return tool_error_result(ToolErrorCode::bad_request, *why);
  json::Array content, results;
  bool failed = false, changed = false, copy_seen = false;
  uint64_t status_baseline = status_counter(ctx);
  const std::optional<uint64_t> started_input = ctx.state.last_input_us;
  if (ctx.state.held_pending) act_release_held(ctx);
  ctx.state.ignore_mask = MotionMask{};
  ctx.state.still_changing = false;
  for (size_t i = 0; i < args.actions.size(); ++i) {
    const Action& action = args.actions[i];
    const std::string word(action_kind_name(action_kind(action)));
    json::Value record = json::Object{};
    record.set("i", json::Value(uint64_t(i)));
    record.set("action", json::Value(word));
    if (failed || ctx.stopped()) {
      record.set("ok", json::Value(false));
      record.set("error", json::Value(kNotExecuted));
      results.push_back(std::move(record));
      continue;
    }
    const uint64_t status_before = status_counter(ctx);
    auto outcome = act_one_action(ctx, action, status_baseline, copy_seen);
    const std::string line = std::to_string(i + 1) + ". " + word + ": ";
    if (outcome) {
      json::Value& r = outcome->record;
      if (!r.is_object()) r = json::Object{};
      if (auto* c = r.find("copy"); c && c->is_bool() && c->as_bool()) {
        copy_seen = true;
        status_baseline = status_before;
      }
      if (auto* c = r.find("changed"); c && c->is_bool() && c->as_bool()) changed = true;
      r.set("i", json::Value(uint64_t(i)));
      r.set("action", json::Value(word));
      r.set("ok", json::Value(true));
      content.push_back(tool_text_content(line + act_outcome_summary(r)));
      for (json::Value& item : outcome->items) content.push_back(std::move(item));
      results.push_back(std::move(r));
    } else {
      const Refusal& f = outcome.error();
      failed = true;
      if (f.code == ToolErrorCode::unexpected_focus || f.code == ToolErrorCode::text_mismatch) changed = true;
      act_release_held(ctx);
      const std::string code(tool_error_code_name(f.code));
      content.push_back(tool_text_content(line + code + ": " + f.message));
      record.set("ok", json::Value(false));
      record.set("code", json::Value(code));
      record.set("error", json::Value(f.message));
      results.push_back(std::move(record));
    }
  }
  act_restore_layout(ctx);
  return act_close(ctx, args, std::move(content), std::move(results), failed, changed, started_input);
}

namespace {

std::optional<std::string> action_summary_of(const Action& a) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        if constexpr (requires { v.action_summary; })
          return v.action_summary;
        else
          return std::nullopt;
      },
      a);
}

// The outcome word of an action's journal record.
std::string act_journal_result(const json::Value& entry) {
  if (const json::Value* code = entry.find("code"); code && code->is_string()) return code->as_string();
  const json::Value* ok = entry.find("ok");
  return ok && ok->is_bool() && ok->as_bool() ? "ok" : "not run";
}

void act_journal(Journal& journal, const AgentSession& s, const json::Value& args, const ActArgs& parsed,
                 const json::Value& result, bool full_log, uint64_t started_us) {
  const json::Value* actions = args.find("actions");
  const json::Value* structured = result.find("structuredContent");
  const json::Value* results = structured ? structured->find("results") : nullptr;
  const std::string t = journal_time_stamp();
  const uint64_t elapsed_ms = (mono_us() - started_us) / 1000;
  for (size_t i = 0; i < parsed.actions.size(); ++i) {
    const std::string word(action_kind_name(action_kind(parsed.actions[i])));
    const json::Value* given = actions && actions->is_array() && i < actions->as_array().size()
                                   ? &actions->as_array()[i]
                                   : nullptr;
    const json::Value* entry =
        results && results->is_array() && i < results->as_array().size() ? &results->as_array()[i] : nullptr;
    JournalEntry e;
    e.t = t;
    e.client = s.agent;
    e.computer = s.computer_name;
    e.session = s.id;
    e.action = word;
    e.summary = action_summary_of(parsed.actions[i]);
    e.args = journal_mask_args(word, given ? *given : json::Value(), full_log);
    e.result = entry ? act_journal_result(*entry) : "not run";
    const json::Value* settled = entry ? entry->find("settled_ms") : nullptr;
    e.ms = settled && settled->is_u64() ? settled->as_u64() : elapsed_ms;
    journal.append(e);
  }
}

}  // namespace

json::Value act_tool(AgentService& service, const json::Value& args, const CallerInfo& caller,
                     const CancelFlag& cancel) {
  AgentHost* host = service.config().host.get();
  if (!host) return tool_not_served();
  auto parsed = act_args_parse(args);
  if (!parsed) return std::move(parsed.error());
  SessionRegistry& registry = service.registry();
  auto s = registry.caller_session(parsed->session, caller.name, caller.path, caller.connection, caller.one_shot);
  if (!s) return registry.session_refusal(parsed->session);
  // The idle sweep must not end a session whose call waits here for the act lock.
  s->touch(mono_us());
  TransferRoots roots = service.transfer_roots(caller, s->computer_name);
  const uint64_t started = mono_us();
  json::Value result;
  {
    std::lock_guard act(s->act_m);
    ActContext ctx{*host, *s, s->act};
    ctx.roots = std::move(roots);
    ctx.stop = cancel.get();
    ctx.sleep = service.config().sleep;
    ctx.transfers = [table = service.transfers(), id = s->id] { return table->progress_lines(id); };
    result = act_run_actions(*parsed, ctx);
  }
  s->touch(mono_us());
  // Every click and key the agent sent stays readable for the person afterwards.
  act_journal(service.journal(), *s, args, *parsed, result, service.policy().full_log, started);

  bool stopped_by_host;
  {
    std::lock_guard hold(s->state_m);
    stopped_by_host = registry.stopped_by_host(*s);
  }
  if (stopped_by_host) {
    registry.end_stopped(*s);
    return result;
  }
  std::optional<std::string> summary;
  for (const Action& a : parsed->actions)
    if (auto one = action_summary_of(a)) summary = std::move(one);
  if (AgentUiEvents* ui = service.config().ui.get()) {
    // Under the hold lock, so that a pause raised meanwhile is not overtaken by this "active".
    std::lock_guard hold(s->state_m);
    if (!s->closed && s->hold.hold == Hold::active && registry.has_session(*s))
      ui->session_active(s->id, s->agent, summary);
  }
  return result;
}

}  // namespace quil::agent
