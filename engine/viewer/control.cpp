// Input the picture window sends, and the host's control messages that change what it may send.
#include <cstring>

#include "viewer_internal.h"
#include "x_window.h"

namespace kvx::viewer {

int view_queue_input(ViewerEngine* v, const InputEvent& e) {
  uint64_t target;
  {
    std::lock_guard<std::mutex> l(v->input_lock);
    target = v->input_allowed ? v->input_session : 0;
  }
  if (const int vo = v->view_only.load()) return vo;
  if (!v->session_up.load()) return 0;
  view_pad_local_input(v);
  // With target 0 the endpoint refuses: nothing goes out before the host allowed input.
  return sess_queue_input_to(v->endpoint, target, &e);
}

void view_queue_keys(ViewerEngine* v, const KeyTransition* t, int n) {
  if (v->view_only.load() || !v->session_up.load()) return;
  for (int i = 0; i < n; ++i) {
    InputEvent e{};
    e.kind = 3;
    e.x = kNoPoint;
    e.y = kNoPoint;
    e.key = t[i].usage;
    e.pressed = t[i].pressed;
    view_queue_input(v, e);
  }
}

std::optional<PicturePoint> view_map_window_point(ViewerEngine* v, int x, int y) {
  return view_map_point(v->host_w.load(), v->host_h.load(), v->win_w, v->win_h, x, y, v->win_input.button_mask != 0);
}

void view_send_button(ViewerEngine* v, int button, int pressed, int x, int y) {
  const auto p = view_map_window_point(v, x, y);
  if (!p) return;
  InputEvent e{};
  e.kind = 1;
  e.x = p->x;
  e.y = p->y;
  e.button = button;
  e.pressed = pressed;
  view_queue_input(v, e);
}

void view_release_held(ViewerEngine* v) {
  KeyTransition t[512];
  std::vector<InputEvent> buttons;
  int n;
  {
    // The window's thread and view_set_view_only both come here: the input lock keeps them apart.
    std::lock_guard<std::mutex> l(v->input_lock);
    n = input_release_held(v->keys, t);
    buttons = release_buttons(v->win_input);
  }
  view_queue_keys(v, t, n);
  for (const InputEvent& e : buttons) view_queue_input(v, e);
}

void view_input_session_reset(ViewerEngine* v, uint64_t session_id) {
  std::lock_guard<std::mutex> l(v->input_lock);
  if (v->input_session == session_id) return;
  // A live rumble token ends with "rumble-off" to its own session, never to the next one.
  view_rumble_drop_locked(v->pad, v->input_session);
  pad_activity_reset_locked(v->pad);
  v->input_session = session_id;
  v->input_allowed = 0;
}

void view_send_layout(ViewerEngine* v) {
  if (!v->session_up.load() || !v->window) return;
  const std::string text = window_layout_text(*v->window);
  if (!text.empty()) sess_send_control(v->endpoint, "layout", text.c_str());
}

void view_on_control(void* user, const char* name, const char* value) {
  auto* v = static_cast<ViewerEngine*>(user);
  if (!name || !value) return;
  if (std::strcmp(name, "clip-set") == 0) {
    std::lock_guard<std::mutex> l(v->agent_lock);
    std::strncpy(v->agent.peer, value, 63);
    v->agent.peer[63] = 0;
    v->agent.peer_present = 1;
  } else if (std::strcmp(name, "input") == 0) {
    std::lock_guard<std::mutex> l(v->input_lock);
    v->input_allowed = std::strcmp(value, "on") == 0;
  } else if (std::strcmp(name, "elevated") == 0) {
    v->host_elevated = value[0] == '1';
  } else if (std::strcmp(name, "os") == 0) {
    v->keys.peer_os = peer_os_code(value);
  } else if (std::strcmp(name, "focus") == 0) {
    v->keys.console = view_focus_is_console(value);
  } else if (std::strcmp(name, "clipboard") == 0) {
    v->host_clipboard_on = std::strcmp(value, "on") == 0;
    if (v->endpoint) ep_set_fx_enabled(v->endpoint, v->clipboard_wanted.load() && v->host_clipboard_on.load());
  } else if (std::strcmp(name, "fx-live") == 0) {
    v->host_transfer_live = std::strcmp(value, "1") == 0;
  }
  view_pad_control(v, name, value);
  raise_event(v, name, value);
}

}  // namespace kvx::viewer
