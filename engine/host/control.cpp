#include "control.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "field/inspect_answer.h"
#include "keys.h"
#include "layouts.h"
#include "quil/platform/named_event.h"
#include "quil/platform/system.h"

namespace kvx::host {
namespace {

using Handler = void (*)(Injector& in, const HostFacts& facts, const char* value, uint64_t now);

void on_perms(Injector& in, const HostFacts& facts, const char*, uint64_t) {
  host_send_permissions(in.core, in.link);
  host_send_capabilities(in.core, in.link, facts);
}

void on_agent(Injector& in, const HostFacts&, const char* value, uint64_t) {
  AgentMessages out{};
  int changed;
  {
    std::lock_guard<std::mutex> l(in.core.lock);
    changed = agent_state_set_agent(in.core.agent, value, &out);
  }
  send_messages(in.link, out);
  if (changed == 1) agent_drive_changed(in.core, in.link);
}

void on_clip(Injector& in, const HostFacts&, const char*, uint64_t) {
  // The clipboard window answers with its kept value; without it the answer is "none".
  if (!in.core.clipboard_window.load() || !in.core.clip_ask || !in.core.clip_ask())
    in.link.send_control("clip-set", "none");
}

void on_wallpaper(Injector& in, const HostFacts&, const char*, uint64_t) {
  in.core.video.wallpaper_wanted.store(1);
  host_wake_capture(in.core);
}

void on_view(Injector& in, const HostFacts&, const char* value, uint64_t now) {
  const char* x = std::strchr(value, 'x');
  if (!x) return;
  std::string w(value, static_cast<size_t>(x - value));
  int64_t width, height;
  if (!parse_int(w.c_str(), 1, 65535, &width) || !parse_int(x + 1, 1, 65535, &height)) return;
  HostCore& c = in.core;
  uint64_t prev = c.video.view_time.load();
  c.video.view_burst.store(prev != 0 && now - prev < 200'000 ? 1 : 0);
  c.video.view_time.store(now);
  c.video.view_size.store(static_cast<uint32_t>((width << 16) | height));
  c.video.view_count.fetch_add(1);
  host_wake_capture(c);
}

}  // namespace

void pad_release_request(HostCore& c) {
  {
    std::lock_guard<std::mutex> l(c.pad_lock);
    rumble_reset(c.rumble);
  }
  c.pad_on_request.store(0);
  c.pad_release.store(1);
  c.wake_pad_thread();
}

void rumble_reset(RumbleState& r) {
  if (r.live) {
    r.last_session = r.session;
    r.last_token = r.token;
    r.last_sequence = r.sequence;
  }
  r.live = 0;
  r.session = r.token = r.expiry = 0;
  r.sequence = 0;
}

namespace {

void rumble(Injector& in, const char* value, uint64_t now, bool on) {
  uint64_t token;
  if (!parse_u64(value, &token) || token == 0) return;
  HostCore& c = in.core;
  uint64_t id = in.link.current_session();
  {
    std::lock_guard<std::mutex> l(c.pad_lock);
    RumbleState& r = c.rumble;
    if (!on) {
      if (r.live && r.token == token) rumble_reset(r);
    } else if (c.video.session_up.load() && !c.input_off.load() && id != 0) {
      if (r.live && r.expiry <= now) rumble_reset(r);
      if (!r.live || r.session != id || r.token != token) {
        rumble_reset(r);
        r.live = 1;
        r.session = id;
        r.token = token;
        if (id == r.last_session && token == r.last_token) r.sequence = r.last_sequence;
      }
      r.expiry = now > std::numeric_limits<uint64_t>::max() - 2'500'000 ? std::numeric_limits<uint64_t>::max()
                                                                          : now + 2'500'000;
    }
  }
  c.wake_pad_thread();
}

void on_rumble_on(Injector& in, const HostFacts&, const char* value, uint64_t now) { rumble(in, value, now, true); }
void on_rumble_off(Injector& in, const HostFacts&, const char* value, uint64_t now) { rumble(in, value, now, false); }

void on_pad_install(Injector& in, const HostFacts&, const char*, uint64_t now) {
  // The gamepad thread's driver state decides whether the service is asked; without that thread there
  // is no gamepad to install for.
  if (in.core.pad_thread.load() && in.core.pad_install) in.core.pad_install(now);
}

void on_pad_on(Injector& in, const HostFacts&, const char*, uint64_t) {
  in.core.pad_on_request.store(1);
  in.core.wake_pad_thread();
}

void on_pad_off(Injector& in, const HostFacts&, const char*, uint64_t) {
  // The virtual gamepad belongs to the gamepad thread: it unplugs it at its next cycle.
  pad_release_request(in.core);
}

void on_pad_kind(Injector& in, const HostFacts&, const char* value, uint64_t) {
  PadKind k;
  if (!std::strcmp(value, "ds4")) k = PadKind::DualShock4;
  else if (!std::strcmp(value, "xbox")) k = PadKind::Xbox360;
  else return;
  HostCore& c = in.core;
  {
    std::lock_guard<std::mutex> l(c.pad_lock);
    if (c.pad_kind == k) return;
    c.pad_kind = k;
    c.pad_fail_mark = 0;
    rumble_reset(c.rumble);
  }
  c.wake_pad_thread();
}

void on_video(Injector& in, const HostFacts&, const char* value, uint64_t) {
  bool off = !std::strcmp(value, "off");
  if (!off && std::strcmp(value, "on") != 0) return;
  HostCore& c = in.core;
  if (c.video.video_paused.exchange(off ? 1 : 0) != (off ? 1 : 0)) {
    in.link.log("video", off ? "the viewer's app is in the background: no picture, the sound goes on"
                             : "the viewer's app is back: the picture again, a key frame first");
  }
  if (!off) {
    c.video.key_frame_wanted.store(1);
    c.video.crisp_reset.store(1);
    c.video.cursor_changed.store(1);
  }
  host_wake_capture(c);
}

void on_crisp(Injector& in, const HostFacts&, const char* value, uint64_t) {
  in.core.video.crisp_on.store(!std::strcmp(value, "1") ? 1 : 0);
}

void on_crisp_reset(Injector& in, const HostFacts&, const char*, uint64_t) { in.core.video.crisp_reset.store(1); }

// The drag paths live with the clipboard window; without it there is nothing to do.
void drag_control(Injector& in, const char* name, const char* value) {
  HostCore& c = in.core;
  if (!c.clipboard_window.load() || c.clipboard_off.load() || !c.drag_control) return;
  c.drag_control(name, value, c.marks.buttons_down[1] != 0, c.last_x.load(), c.last_y.load());
}

void on_drag_out(Injector& in, const HostFacts&, const char* value, uint64_t) { drag_control(in, "drag-out", value); }

void on_drag_in(Injector& in, const HostFacts&, const char* value, uint64_t) { drag_control(in, "drag-in", value); }

void on_drag_taken(Injector& in, const HostFacts&, const char* value, uint64_t) {
  HostCore& c = in.core;
  drag_control(in, "drag-taken", value);
  c.drag_out_pending.store(0);
  if (c.input_off.load()) return;
  input_key(in, kUsageEscape, true);
  input_key(in, kUsageEscape, false);
  if (c.marks.buttons_down[1]) input_button(in, 1, false);
  in.link.log("clip", "files dragged out of the picture: the viewer carries the drag on, it ends here");
}

void on_layout(Injector& in, const HostFacts&, const char* value, uint64_t) {
  if (in.core.input_off.load()) return;
  std::string lang(value, std::strcspn(value, " "));
  auto layout = layout_find_for_language(in.desk, lang.c_str());
  if (!layout) {
    host_log(in.link, "host", "no keyboard layout for the viewer's language %s", lang.c_str());
    return;
  }
  layout_request_switch(in.desk, *layout);
  host_log(in.link, "input", "the viewer's input language %.8s: its layout asked of the window in front%s",
           lang.c_str(), in.desk.focus_window() ? "" : " (none)");
}

// Two words: up to 15 bytes of the language and 23 of the id.
void read_words(const char* value, char lang[16], char id[24]) {
  size_t a = std::strspn(value, " ");
  size_t la = std::strcspn(value + a, " ");
  const char* second = value + a + la;
  second += std::strspn(second, " ");
  size_t lb = std::strcspn(second, " ");
  std::memcpy(lang, value + a, la > 15 ? 15 : la);
  lang[la > 15 ? 15 : la] = 0;
  std::memcpy(id, second, lb > 23 ? 23 : lb);
  id[lb > 23 ? 23 : lb] = 0;
  if (!id[0]) std::strcpy(id, "0");
}

void on_layout_set(Injector& in, const HostFacts&, const char* value, uint64_t now) {
  char lang[16], id[24];
  read_words(value, lang, id);
  HostCore& c = in.core;
  {
    std::lock_guard<std::mutex> l(c.lock);
    std::strcpy(c.layout_language, c.input_off.load() ? "" : lang);
    std::strcpy(c.layout_id, id);
  }
  if (!c.watch_exists.load() || !in.link.post_watch(WatchMessage::LayoutRequest))
    layout_answer(c, in.desk, in.link, id, now);
}

void on_field(Injector& in, const HostFacts&, const char* value, uint64_t now) {
  char id[24];
  size_t n = std::strcspn(value, " ");
  std::memcpy(id, value, n > 23 ? 23 : n);
  id[n > 23 ? 23 : n] = 0;
  // The field thread answers; without it, or with four requests waiting, the answer is an empty
  // field, at once.
  AgentMessages out{};
  {
    std::lock_guard<std::mutex> l(in.core.lock);
    if (in.core.field_thread.load() && field_queue_push(in.core.field, id)) {
      in.core.field.wake.set();
      return;
    }
    agent_state_field_done(in.core.agent, nullptr, id, now, &out);
  }
  send_messages(in.link, out);
}

void on_inspect(Injector& in, const HostFacts&, const char* value, uint64_t) {
  {
    std::lock_guard<std::mutex> l(in.core.lock);
    if (in.core.field_thread.load()) {
      field_set_pending(in.core.field, value);
      in.core.field.wake.set();
      return;
    }
  }
  // No field thread: answered here, without a client of the accessibility tree.
  InspectContext c{in.core, in.link, in.desk, clock_now_us, nullptr, nullptr};
  host_inspect_answer(c, nullptr, value, 0);
}

void on_ctrl_alt_del(Injector& in, const HostFacts&, const char*, uint64_t) {
  if (in.core.input_off.load()) {
    in.link.send_control("ctrl-alt-del", "off");
    return;
  }
  auto e = quil::named_event::open_for_set(kCtrlAltDelEvent);
  if (!e) {
    host_log(in.link, "host", "Ctrl+Alt+Del: no service to send it (%lu)", static_cast<unsigned long>(errno));
    in.link.send_control("ctrl-alt-del", "cannot");
    return;
  }
  bool ok = e->set();
  host_log(in.link, "host", "Ctrl+Alt+Del: %s", ok ? "asked of the service" : "the service's event did not take it");
  in.link.send_control("ctrl-alt-del", ok ? "sent" : "cannot");
}

void on_display(Injector& in, const HostFacts&, const char* value, uint64_t) {
  int64_t d;
  if (!std::strcmp(value, "all")) d = -1;
  else if (!parse_int(value, -1, 7, &d)) return;
  HostCore& c = in.core;
  if (c.video.display.load() == d) return;
  c.video.display.store(static_cast<int>(d));
  c.video.display_changed.store(1);
  host_wake_capture(c);
}

struct Entry {
  const char* name;
  Handler run;
};
constexpr Entry kTable[] = {
    {"perms?", on_perms},         {"agent", on_agent},
    {"clip?", on_clip},           {"wallpaper?", on_wallpaper},
    {"view", on_view},            {"rumble-on", on_rumble_on},
    {"rumble-off", on_rumble_off}, {"pad-install", on_pad_install},
    {"pad-on", on_pad_on},        {"pad-off", on_pad_off},
    {"pad-kind", on_pad_kind},    {"video", on_video},
    {"crisp", on_crisp},          {"crisp-reset", on_crisp_reset},
    {"drag-out", on_drag_out},    {"drag-in", on_drag_in},
    {"drag-taken", on_drag_taken}, {"layout", on_layout},
    {"layout-set", on_layout_set}, {"field?", on_field},
    {"inspect?", on_inspect},     {"ctrl-alt-del", on_ctrl_alt_del},
    {"display", on_display},
};

}  // namespace

bool ask_pad_install_service() {
  auto e = quil::named_event::open_for_set(kPadInstallEvent);
  return e && e->set();
}

bool parse_u64(const char* s, uint64_t* out) {
  if (!s || !*s) return false;
  uint64_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_int(const char* s, int64_t lo, int64_t hi, int64_t* out) {
  if (!s) return false;
  bool neg = *s == '-';
  uint64_t v;
  if (!parse_u64(s + neg, &v) || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  int64_t r = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (r < lo || r > hi) return false;
  *out = r;
  return true;
}

void host_on_control(Injector& in, const HostFacts& facts, const char* name, const char* value, uint64_t now) {
  if (!name) return;
  if (!value) value = "";
  for (const Entry& e : kTable)
    if (!std::strcmp(name, e.name)) {
      e.run(in, facts, value, now);
      return;
    }
}

void host_send_permissions(HostCore& core, HostLink& link) {
  bool input_off = core.input_off.load() != 0;
  link.send_control("input", input_off ? "off" : "on");
  link.send_control("clipboard", core.clipboard_off.load() ? "off" : "on");
  // Dragging files across the picture needs the pointer.
  link.send_control("fx-live", input_off ? "0" : "1");
}

void host_send_displays(HostCore& core, HostLink& link) {
  long count = core.video.monitor_count.load();
  if (count < 1) return;
  char v[48];
  int d = core.video.display.load();
  if (d == -1) std::snprintf(v, sizeof v, "%ld all 1", count);
  else std::snprintf(v, sizeof v, "%ld %ld 1", count, static_cast<long>(d));
  link.send_control("displays", v);
}

void host_send_capabilities(HostCore& core, HostLink& link, const HostFacts& facts) {
  if (!facts.version.empty()) link.send_control("version", facts.version.c_str());
  // The system this host really runs on: a viewer offers keys only Windows takes (Ctrl+Alt+Del) to a
  // host that says "windows", and maps its keys by it.
  link.send_control("os", std::string(quil::os::kSystemWord).c_str());
  link.send_control("rumble-cap", "1");
  link.send_control("device", facts.battery ? "laptop" : "desktop");
  host_send_displays(core, link);
  link.send_control("colours", "bt601");
  link.send_control("mouse", core.mouse_held.load() ? "held" : "free");
  // The gamepad thread checks its driver again.
  core.pad_check_due.store(1);
  core.wake_pad_thread();
}

}  // namespace kvx::host
