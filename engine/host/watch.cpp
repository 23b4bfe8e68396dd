#include "watch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keys.h"
#include "layouts.h"

namespace kvx::host {
namespace {

using quil::desk::PersonEvent;

void forget_layout(WatchState& w) {
  w.layout_running = false;
  w.language[0] = 0;
  w.id[0] = 0;
}

void finish_layout(HostCore& core, WatchState& w, quil::desk::Desktop& desk, HostLink& link, uint64_t now,
                   const char* result) {
  host_log(link, "agent", "the agent asked for layout %s: %s", w.language, result);
  layout_answer(core, desk, link, w.id, now);
  forget_layout(w);
}

// Win+Space once, as four injected key events; nothing goes down while a private window has the focus.
void press_win_space(HostCore& core, quil::desk::Desktop& desk) {
  InputMarks& m = core.marks;
  struct Step {
    int usage;
    uint8_t scan;
    bool ext, down;
  } steps[] = {{kUsageLeftGui, 0x5B, true, true},
               {kUsageSpace, 0x39, false, true},
               {kUsageSpace, 0x39, false, false},
               {kUsageLeftGui, 0x5B, true, false}};
  for (const Step& s : steps) {
    bool priv = desk.focus_private();
    if (s.down && priv) continue;
    if (!s.down && priv && !m.keys_down[s.usage]) continue;
    desk.key(s.scan, s.ext, s.down);
    if (s.down && !m.keys_down[s.usage]) {
      m.keys_down[s.usage] = 1;
      if (++m.keys_held > m.max_keys) m.max_keys = m.keys_held.load();
    } else if (!s.down && m.keys_down[s.usage]) {
      m.keys_down[s.usage] = 0;
      --m.keys_held;
    }
  }
}

void layout_step(HostCore& core, WatchState& w, quil::desk::Desktop& desk, HostLink& link, uint64_t now) {
  if (layout_front_is(desk, w.language)) {
    finish_layout(core, w, desk, link, now, w.presses == 0 ? "switched" : "switched with Win+Space");
    return;
  }
  if (now < w.next_check) return;
  int installed = static_cast<int>(desk.layout_languages().size());
  if (w.presses < installed && w.presses < 8) {
    std::string front = desk.front_program().name;
    std::transform(front.begin(), front.end(), front.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // A virtual machine or a remote desktop in front takes Win+Space for its own computer.
    for (const char* p : {"vmware", "vmplayer", "virtualbox", "vmconnect", "mstsc", "msrdc", "parsec", "anydesk",
                          "teamviewer", "rustdesk", "quilmar"})
      if (front.find(p) != std::string::npos) return finish_layout(core, w, desk, link, now, "NOT switched");
    if (core.input_off.load()) return finish_layout(core, w, desk, link, now, "NOT switched");
    press_win_space(core, desk);
    ++w.presses;
    w.next_check = now + kLayoutPressEveryUs;
    return;
  }
  finish_layout(core, w, desk, link, now, "NOT switched");
}

}  // namespace

void watch_person_event(HostCore& core, WatchState& w, HostLink& link, const PersonEvent& e, uint64_t now) {
  const bool run = core.watch_run.load() != 0;
  switch (e.kind) {
    case PersonEvent::StopCombo:
      if (run) watch_stop_agent(core, w, link, now);
      return;
    case PersonEvent::Key:
      if (run) agent_pause_on_local_input(core, link, now);
      return;
    case PersonEvent::Button:
    case PersonEvent::Motion:
      break;
  }
  // The anchor follows the pointer after a quiet while.
  if (e.time_ms - w.last_time > kMouseAnchorMs) {
    w.ref_x = w.last_x;
    w.ref_y = w.last_y;
  }
  const bool move = e.kind == PersonEvent::Motion;
  const int32_t x = move ? e.x : w.last_x, y = move ? e.y : w.last_y;
  const bool small = w.have_last && move && std::abs(x - w.ref_x) <= kMouseJitterPx &&
                     std::abs(y - w.ref_y) <= kMouseJitterPx;
  if (run && small) {
    if (x != w.last_x || y != w.last_y) w.last_time = e.time_ms;
    w.last_x = x;
    w.last_y = y;
    w.have_last = 1;
    return;
  }
  w.ref_x = w.last_x = x;
  w.ref_y = w.last_y = y;
  w.last_time = e.time_ms;
  w.have_last = 1;
  if (run) agent_pause_on_local_input(core, link, now);
}

void watch_stop_agent(HostCore& core, WatchState& w, HostLink& link, uint64_t now) {
  (void)core;
  // The session this was pressed in, taken now: a newer one must not end for it.
  w.end_id = link.current_session();
  link.send_control("agent-state", "stopped");
  link.log("agent", "the person here stopped the agent (Ctrl+Alt+Shift+Q): the session ends");
  w.end_at = now + kStopEndsAfterUs;
}

void watch_layout_request(HostCore& core, WatchState& w, quil::desk::Desktop& desk, HostLink& link, uint64_t now) {
  // A request that comes while no agent drives is dropped without an answer.
  if (!core.watch_run.load()) return;
  {
    std::lock_guard<std::mutex> l(core.lock);
    std::memcpy(w.language, core.layout_language, sizeof w.language);
    std::memcpy(w.id, core.layout_id, sizeof w.id);
  }
  w.presses = 0;
  if (w.language[0]) {
    auto layout = layout_find_for_language(desk, w.language);
    if (layout && !layout_front_is(desk, w.language)) {
      layout_request_switch(desk, *layout);
      w.next_check = now + kLayoutFirstCheckUs;
      if (!w.layout_running) w.next_step = now + kLayoutStepUs;
      w.layout_running = true;
      return;
    }
    if (!layout) host_log(link, "agent", "the agent asked for layout %s: none here", w.language);
  }
  layout_answer(core, desk, link, w.id, now);
  forget_layout(w);
}

uint64_t watch_run_due(HostCore& core, WatchState& w, quil::desk::Desktop& desk, HostLink& link, uint64_t now) {
  if (w.end_at && now >= w.end_at) {
    link.end_session_if_current(w.end_id);
    w.end_at = 0;
  }
  const bool run = core.watch_run.load() != 0;
  if (!run && w.layout_running) forget_layout(w);
  if (now >= w.next_tick) {
    w.next_tick = now + kWatchTickUs;
    if (run) {
      auto front = desk.front_program();
      std::string layout = layout_front_language(desk), all = installed_layout_languages(desk);
      AgentMessages out{};
      {
        std::lock_guard<std::mutex> l(core.lock);
        agent_state_set_front(core.agent, front.name.c_str(), front.title.c_str(), now, &out);
        agent_state_layout_update(core.agent, layout.c_str(), all.c_str(), now, &out);
      }
      send_messages(link, out);
    }
  }
  if (run && w.layout_running && now >= w.next_step) {
    w.next_step = now + kLayoutStepUs;
    layout_step(core, w, desk, link, now);
  }
  uint64_t next = w.next_tick;
  if (w.layout_running) next = std::min(next, w.next_step);
  if (w.end_at) next = std::min(next, w.end_at);
  return next;
}

}  // namespace kvx::host
