// The view object: start and stop, the endpoint's callbacks, and the plain functions the app calls.
#include <opus/opus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "blobs.h"
#include "events.h"
#include "playout.h"
#include "view_clip.h"
#include "viewer_internal.h"
#include "clip_announce.h"
#include "clip_endpoint_link.h"
#include "picture_drop.h"
#include "x_window.h"

using namespace kvx::viewer;

namespace kvx::viewer {

namespace {

constexpr int kViewSlots = 16;
std::mutex g_view_table_lock;
ViewerEngine* g_views[kViewSlots] = {};
uint32_t g_next_view_id = 1;

}  // namespace

std::mutex& view_table_lock() { return g_view_table_lock; }
ViewerEngine* view_table_slot(int i) { return i >= 0 && i < kViewSlots ? g_views[i] : nullptr; }

void raise_event(ViewerEngine* v, const char* kind, const char* payload) {
  if (v->cfg.on_event) v->cfg.on_event(v->cfg.user, kind, payload ? payload : "");
}

void raise_status(ViewerEngine* v, int32_t kind, const char* text) {
  if (v->cfg.on_status) v->cfg.on_status(v->cfg.user, kind, text);
}

bool view_end_for_display_failure(ViewerEngine* v, uint64_t pass) {
  if (!v->claim.claimed || v->claim.current != pass) return false;
  v->claim.picture_failed = 1;
  v->render_failed = 1;
  const uint64_t session = v->claim.session;
  if (session != 0 && sess_end_if_current(v->endpoint, session) == 0)
    raise_status(v, KVX_STATUS_PICTURE_FAILED, "The remote picture could not be displayed on this Windows device.");
  return true;
}

void view_note_local_input(ViewerEngine* v, uint64_t now_us) {
  if (!v->agent_active.load()) return;
  const uint64_t last = v->last_local_input_us.load();
  if (last != 0 && now_us - last < 100'000) return;
  v->last_local_input_us = now_us;
  raise_event(v, "local-input", "1");
}

}  // namespace kvx::viewer

namespace {

// Agent status: recorded only for the token read before the action, while it is still current.
void record_status(ViewerEngine* v, uint64_t token, int code, uint32_t offer, const char* text) {
  if (token == 0) return;
  std::lock_guard<std::mutex> l(v->agent_lock);
  AgentRecord& a = v->agent;
  if (a.token != token || !a.active) return;
  a.has_text = text != nullptr;
  a.text = text ? text : "";
  ++a.serial;
  a.code = code;
  a.offer = offer;
  a.strong_at_status = a.strong;
}

uint64_t agent_token(ViewerEngine* v) {
  std::lock_guard<std::mutex> l(v->agent_lock);
  return v->agent.active ? v->agent.token : 0;
}

void on_status(void* user, uint32_t kind, const char* text) {
  raise_status(static_cast<ViewerEngine*>(user), int32_t(kind), text);
}

void on_session(void* user, int up) {
  auto* v = static_cast<ViewerEngine*>(user);
  v->host_w = 0;
  v->host_h = 0;
  v->reported_w = 0;
  v->reported_h = 0;
  const uint64_t id = up ? sess_current_id(v->endpoint) : 0;
  view_input_session_reset(v, id);
  frame_copy_cancel(v);  // a copy asked for in the old session is not served from the new one
  v->host_elevated = 0;
  v->session_up = up ? 1 : 0;
  v->host_transfer_live = -1;
  {
    std::lock_guard<std::mutex> l(v->agent_lock);
    v->agent.peer[0] = 0;
    v->agent.peer_present = 0;
  }
  if (up) {
    v->render_wake.set();
    sess_send_control(v->endpoint, "perms?", "1");
    sess_send_control(v->endpoint, "wallpaper?", "1");
    if (v->window) window_post_refresh(*v->window);
  }
  view_pad_wake();
  if (!up) view_clip_post_revoke(v);  // the host's copy can no longer be pulled
  if (v->cfg.on_session) v->cfg.on_session(v->cfg.user, up ? 1 : 0);
}

void on_video(void* user, const VideoFrame* f) {
  auto* v = static_cast<ViewerEngine*>(user);
  QueuedFrame q;
  q.data.assign(f->data, f->data + f->size);
  q.frame = f->frame;
  q.capture_local_us = f->capture_local_us;
  q.session = sess_current_id(v->endpoint);
  q.key = (f->flags & KVX_FRAME_KEY) != 0;
  const uint64_t session = q.session;
  QueuePush pushed;
  uint32_t first_dropped = 0;
  {
    std::lock_guard<std::mutex> l(v->frame_lock);
    pushed = v->frames.push(std::move(q));
    first_dropped = v->frames.first_dropped;
  }
  if (pushed == QueuePush::kGroupDropped) {
    // The render thread fell behind by a whole queue: the picture goes on from the next key frame.
    char line[96];
    std::snprintf(line, sizeof line, "the picture fell behind: frames %u-%u dropped, a key frame asked for",
                  first_dropped, f->frame);
    log_print_wrap("view", line);
    sess_ask_key_frame(v->endpoint, session, first_dropped);
  }
  if (pushed == QueuePush::kQueued) v->render_wake.set();
}

void on_sound(void* user, const uint8_t* data, uint64_t len, uint32_t sequence, int64_t) {
  auto* v = static_cast<ViewerEngine*>(user);
  if (!v->playout) return;
  playout_put(*v->playout, sequence, clock_now_us(), data, len > 100000 ? 100000 : int(len));
  ++v->sound_packets;
  if (!v->sound_started) {
    v->sound_started = true;
    v->sound_thread = std::thread([v] { view_sound_thread(v); });
  }
}

void on_text(void* user, const char* text) {
  auto* v = static_cast<ViewerEngine*>(user);
  const uint64_t token = agent_token(v);
  if (token) {
    record_status(v, token, 1, 0, text);
    return;
  }
  if (v->clipboard_wanted.load()) view_clip_post_text(v, text);
}

void on_blob(void* user, uint32_t kind, const uint8_t* data, uint64_t size) {
  auto* v = static_cast<ViewerEngine*>(user);
  if (kind == 3) {
    auto shape = read_pointer_shape(data, size);
    if (!shape) return;
    if (shape->hidden) {
      v->remote_pointer_hidden = 1;
      v->cursor_serial++;
      return;
    }
    {
      std::lock_guard<std::mutex> l(v->input_lock);
      v->cursor_pixels = std::move(shape->pixels);
      v->cursor_w = shape->w;
      v->cursor_h = shape->h;
      v->cursor_hx = shape->hot_x;
      v->cursor_hy = shape->hot_y;
    }
    v->remote_pointer_hidden = 0;
    v->cursor_serial++;
    if (v->window) window_post_cursor(*v->window);
  } else if (kind == 6) {
    if (!v->cfg.on_event) return;
    if (auto text = read_tree_text(data, size)) raise_event(v, "tree", text->c_str());
  } else if (kind == 2) {
    {
      std::lock_guard<std::mutex> l(v->wallpaper_lock);
      v->wallpaper.assign(data, data + size);
    }
    char line[96];
    std::snprintf(line, sizeof line, "the other computer's desktop picture came (%zu bytes)", size_t(size));
    log_print_wrap("view", line);
  }
}

void on_offer(void* user, const TransferOffer* offer) {
  auto* v = static_cast<ViewerEngine*>(user);
  if (offer->kind == 3) {
    // The picture window carries the drag on here when the pointer is still outside with the button held.
    view_drag_out_post(v, *offer);
    if (!v->cfg.on_event) return;
    if (auto json = view_offer_json(*offer, "drag")) raise_event(v, "dragging", json->c_str());
  } else if (offer->kind == 1) {
    const uint64_t token = agent_token(v);
    if (token) {
      int files = 0, pictures = 0;
      for (int32_t i = 0; i < offer->count; ++i) (offer->items[i].kind == 2 ? pictures : files)++;
      if (files > 0) {
        auto json = view_offer_json(*offer, "clipboard");
        record_status(v, token, 3, offer->offer, json ? json->c_str() : nullptr);
      } else {
        record_status(v, token, pictures > 0 ? 2 : 0, offer->offer, nullptr);
      }
    } else if (v->clipboard_wanted.load() && view_clip_post_offer(v, offer) && v->cfg.on_event) {
      // Without an agent the offer goes to the local clipboard, which is the clipboard thread's; the
      // app hears of it too ("files", pictures alone left out), so the person can save the files.
      if (auto json = view_offer_json(*offer, "clipboard")) raise_event(v, "files", json->c_str());
    }
  }
}

void on_transfer(void* user, uint32_t offer, uint64_t sent, uint64_t total) {
  auto* v = static_cast<ViewerEngine*>(user);
  if (!v->cfg.on_event) return;
  raise_event(v, "transfer", view_send_progress_json(offer, sent, total).c_str());
}

void on_save_progress(void* arg, uint32_t key, uint64_t done, uint64_t total, int32_t state, const char* path) {
  auto* v = static_cast<ViewerEngine*>(arg);
  if (!v->cfg.on_event) return;
  raise_event(v, "transfer", view_save_progress_json(int32_t(key), done, total, state, path).c_str());
}

void mark_picture_failed(ViewerEngine* v) {
  v->render_failed = 1;
  v->stop = 1;
  if (v->endpoint) with_endpoint_lock(v, [&] { v->claim.picture_failed = 1; });
  v->render_wake.set();
}

}  // namespace

extern "C" {

ViewerEngine* view_start(const ViewerConfig* cfg) {
  if (!cfg) return nullptr;
  auto* v = new (std::nothrow) ViewerEngine();
  if (!v) return nullptr;
  v->cfg = *cfg;
  v->rv_host = cfg->rv_host ? cfg->rv_host : "";
  v->data_dir = cfg->data_dir ? cfg->data_dir : "";
  std::snprintf(v->own_name, sizeof v->own_name, "%s", cfg->own_name ? cfg->own_name : "Windows");

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  if (dec && err == OPUS_OK) {
    v->opus = dec;
    v->playout = playout_create(view_decode_sound, dec);
  }

  EndpointConfig ec{};
  ec.role = 2;
  ec.rv_host = v->rv_host.c_str();
  ec.rv_port = cfg->rv_port;
  ec.data_dir = v->data_dir.c_str();
  ec.node_name = v->own_name;
  ec.route_mode = cfg->route_mode;
  ec.user = v;
  ec.on_status = on_status;
  ec.on_session = on_session;
  ec.on_video = on_video;
  ec.on_sound = on_sound;
  ec.on_control = view_on_control;
  ec.on_text = on_text;
  ec.on_blob = on_blob;
  ec.on_offer = on_offer;
  ec.on_transfer = on_transfer;

  {
    std::lock_guard<std::mutex> l(g_view_table_lock);
    v->view_id = g_next_view_id++;
    if (g_next_view_id == 0) g_next_view_id = 1;
    for (auto& slot : g_views)
      if (!slot) {
        slot = v;
        break;
      }
  }
  view_clipboard_start();
  v->endpoint = ep_create_plain(&ec);
  if (v->endpoint) {
    v->drag_link = std::make_unique<kvx::clip::EndpointClipLink>(v->endpoint);
    v->drag_holder = kvx::clip::clip_holder_new(v->drag_link.get());
  }
  if (v->endpoint) {
    try {
      v->render_thread = std::thread([v] { view_render_thread(v); });
    } catch (...) {
    }
  }
  if (v->endpoint) view_pad_register(v);
  if (!v->endpoint || !v->render_thread.joinable()) {
    mark_picture_failed(v);
    view_stop(v);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> l(v->ready_m);
    const bool came = v->ready_cv.wait_for(l, std::chrono::milliseconds(10000), [&] { return v->ready != 0; });
    if (!came || v->render_failed.load()) {
      l.unlock();
      mark_picture_failed(v);
      return v;
    }
  }
  ep_set_request_timeout(v->endpoint, 315);
  return v;
}

int view_stop(ViewerEngine* v) {
  if (!v) return 0;
  // The gamepad thread releases the view's pad (a neutral state, "pad-off") before the stop goes on.
  if (view_pad_unregister(v) != 0) return -1;
  if (v->endpoint && ep_stop(v->endpoint, 0) != 0) return -1;
  v->stop = 1;
  if (v->render_thread.joinable()) {
    if (v->render_thread.get_id() == std::this_thread::get_id()) return -1;
    v->render_wake.set();
    // The render thread checks the stop flag at least every 50 ms; a pass that takes longer than
    // 250 ms leaves the view for a later call.
    const uint64_t until = clock_now_us() + 250'000;
    while (!([&] {
      std::lock_guard<std::mutex> l(v->ready_m);
      return v->ready == 2;
    }())) {
      if (clock_now_us() >= until) return -1;
      v->render_wake.set();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    v->render_thread.join();
  }
  char line[80];
  std::snprintf(line, sizeof line, "%ld packets of sound came from the other computer", long(v->sound_packets.load()));
  log_print_wrap("sound", line);
  {
    std::lock_guard<std::mutex> l(g_view_table_lock);
    for (auto& slot : g_views)
      if (slot == v) slot = nullptr;
  }
  view_clip_forget(v);
  v->sound_stop = 1;
  if (v->sound_thread.joinable()) v->sound_thread.join();
  if (v->window) {
    window_destroy(v);
  }
  if (v->drag_holder) {
    // Promises handed to a drag may outlive the view: their reads fail from now on.
    kvx::clip::clip_holder_clear(v->drag_holder);
    kvx::clip::clip_holder_wait_idle(v->drag_holder);
    kvx::clip::clip_holder_release(v->drag_holder);
    v->drag_holder = nullptr;
  }
  if (v->endpoint) {
    if (ep_destroy(v->endpoint) != 0) return -1;
    v->endpoint = nullptr;
  }
  playout_free(v->playout);
  if (v->opus) opus_decoder_destroy(static_cast<OpusDecoder*>(v->opus));
  delete v;
  return 0;
}

Endpoint* view_endpoint(ViewerEngine* v) { return v ? v->endpoint : nullptr; }

int view_connect(ViewerEngine* v, const ConnectRequest* request) {
  if (!v || !request || !v->endpoint) return -1;
  struct Args {
    ViewerEngine* v;
    const ConnectRequest* r;
    int result;
  } a{v, request, -1};
  if (ep_with_lock(
          v->endpoint,
          [](void* p) {
            auto* args = static_cast<Args*>(p);
            if (args->v->claim.picture_failed) args->result = -1;
            else if (args->v->claim.claimed) args->result = -2;
            else args->result = ep_connect(args->v->endpoint, args->r);
          },
          &a) != 0)
    return -1;
  return a.result;
}

void view_end_session(ViewerEngine* v) {
  if (!v) return;
  // No wait here: the caller may hold the endpoint lock, which the gamepad thread's sends need.
  view_pad_let_go(v);
  if (v->endpoint) sess_end(v->endpoint);
}

void view_send_control(ViewerEngine* v, const char* name, const char* value) {
  if (v && v->endpoint && name && value) sess_send_control(v->endpoint, name, value);
}

int view_send_text(ViewerEngine* v, const char* text) {
  if (!v || !v->endpoint || !text) return -1;
  const uint64_t token = agent_token(v);
  {
    std::lock_guard<std::mutex> l(v->agent_lock);
    v->agent.peer[0] = 0;
  }
  const int r = sess_send_text_blob(v->endpoint, text);
  if (r == 0) record_status(v, token, 1, 0, text);
  return r;
}

int view_send_input(ViewerEngine* v, const InputEvent* e) {
  if (!v || !e || !v->endpoint) return 0;
  if (v->view_only.load()) return -1;
  if (!v->session_up.load() || sess_input_space(v->endpoint) < 1) return 0;
  sess_queue_input(v->endpoint, e);
  if (e->kind >= 0 && e->kind <= 2 && e->x != kNoPoint && e->y != kNoPoint) {
    v->agent_x = e->x;
    v->agent_y = e->y;
    if (e->kind == 1 && e->pressed) ++v->clicks;
    v->render_wake.set();
  }
  return 1;
}

uint32_t view_offer_files(ViewerEngine* v, const char* const* paths, int32_t count, int32_t picture, int32_t where,
                          int32_t x, int32_t y) {
  if (!v || !v->endpoint || !paths) return 0;
  const uint64_t token = agent_token(v);
  if (count < 1 || count > 4096) return 0;
  if (where == 1) {
    std::lock_guard<std::mutex> l(v->agent_lock);
    v->agent.peer[0] = 0;
  }
  uint32_t offer = 0;
  std::vector<TransferItemSpec> items;
  std::vector<std::string> names;
  if (picture) {
    if (count != 1 || !paths[0]) return 0;
    // Read whole now (1 byte to 64 MiB); the host pulls it as PNG: a PNG file as it is, a BMP or JPEG
    // one converted when it is pulled. The item owns the bytes from here on.
    kvx::clip::ClipPictureBlock* block = kvx::clip::clip_file_picture_read(paths[0]);
    if (!block) return 0;
    const TransferItemSpec it = kvx::clip::clip_file_picture_spec(block);
    offer = ep_fx_set_items(v->endpoint, &it, 1);
  } else {
    names.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
      struct stat st{};
      if (!paths[i] || lstat(paths[i], &st) != 0 || S_ISLNK(st.st_mode)) continue;
      const char* slash = std::strrchr(paths[i], '/');
      names.emplace_back(slash ? slash + 1 : paths[i]);
      TransferItemSpec it{};
      it.kind = S_ISDIR(st.st_mode) ? 1 : 0;
      it.path = paths[i];
      it.name = names.back().c_str();
      it.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
      items.push_back(it);
    }
    if (items.empty()) return 0;
    offer = ep_fx_set_items_alt(v->endpoint, items.data(), int32_t(items.size()));
  }
  if (offer == 0) return 0;
  if (ep_fx_announce(v->endpoint, offer, uint32_t(where), "", x, y) != 0) {
    ep_fx_cancel_offer(v->endpoint, offer);
    return 0;
  }
  if (where == 1) record_status(v, token, picture ? 2 : 3, offer, nullptr);
  return offer;
}

int view_save_offer(ViewerEngine* v, int32_t offer, const char* folder) {
  if (!v || !v->endpoint || !folder) return -1;
  return ep_fx_start_save(v->endpoint, uint32_t(offer), folder, on_save_progress, v);
}

void view_cancel_save(ViewerEngine* v, int32_t job) {
  if (v && v->endpoint) ep_fx_cancel_save(v->endpoint, job);
}

uint64_t view_status(ViewerEngine* v, ViewStatus* out, char* buf, uint64_t buflen) {
  if (!v) return 0;
  std::lock_guard<std::mutex> l(v->agent_lock);
  const AgentRecord& a = v->agent;
  if (out) *out = ViewStatus{a.serial, uint32_t(a.strong_at_status), uint32_t(a.code), a.offer};
  const std::string& t = a.text;
  if (buf && buflen > 0) {
    size_t n = t.size();
    if (n >= buflen) {
      n = size_t(buflen - 1);
      while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buf, t.data(), n);
    buf[n] = 0;
  }
  return a.has_text ? t.size() : 0;
}

int view_peer_text(ViewerEngine* v, char* buf, uint64_t size) {
  if (!v) return -1;
  std::lock_guard<std::mutex> l(v->agent_lock);
  if (!v->agent.peer_present) return -1;
  if (buf && size > 0) {
    size_t n = std::min<size_t>(std::strlen(v->agent.peer), std::min<uint64_t>(size - 1, 63));
    std::memcpy(buf, v->agent.peer, n);
    buf[n] = 0;
  }
  return 0;
}

void view_set_agent_name(ViewerEngine* v, const char* name) {
  if (!v || !name) return;
  // UTF-8 to UTF-16, at most 63 units; anything unconvertible or longer is ignored.
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; s[i];) {
    uint32_t cp;
    int n;
    if (s[i] < 0x80) cp = s[i], n = 1;
    else if ((s[i] & 0xE0) == 0xC0) cp = s[i] & 0x1F, n = 2;
    else if ((s[i] & 0xF0) == 0xE0) cp = s[i] & 0x0F, n = 3;
    else if ((s[i] & 0xF8) == 0xF0) cp = s[i] & 0x07, n = 4;
    else return;
    for (int k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp < 0xE000))
      return;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += size_t(n);
  }
  if (out.size() > 63) return;
  {
    std::lock_guard<std::mutex> l(v->agent_lock);
    v->agent.name = out;
  }
  ++v->name_serial;
  v->render_wake.set();
}

void view_set_agent_marks(ViewerEngine* v, int32_t active, int32_t strong) {
  if (!v) return;
  active = active ? 1 : 0;
  strong = active && strong ? 1 : 0;
  {
    std::lock_guard<std::mutex> t(g_view_table_lock);
    std::lock_guard<std::mutex> l(v->agent_lock);
    AgentRecord& a = v->agent;
    if (a.active != active || a.strong != strong) {
      if (++a.token == 0) a.token = 1;
      a.text.clear();
      a.has_text = false;
      ++a.serial;
      a.code = 0;
      a.offer = 0;
      a.strong_at_status = 0;
    }
    a.active = active;
    a.strong = strong;
    v->agent_active = active;
    v->agent_strong = strong;
  }
  v->render_wake.set();
}

void view_set_clipboard_sync(ViewerEngine* v, int32_t on) {
  if (!v) return;
  v->clipboard_wanted = on ? 1 : 0;
  if (v->endpoint) ep_set_fx_enabled(v->endpoint, v->clipboard_wanted.load() && v->host_clipboard_on.load());
}

void view_set_wheel_speed(ViewerEngine* v, double multiplier) {
  if (v) v->wheel_speed = wheel_speed_value(multiplier);
}

void view_set_view_only(ViewerEngine* v, int32_t on) {
  if (!v) return;
  if (on) view_release_held(v);
  v->view_only = on ? 1 : 0;
}

uint64_t view_frame_counters(ViewerEngine* v, uint64_t* last_time) {
  if (!v) return 0;
  if (last_time) *last_time = v->last_shown_us.load();
  return v->frames_shown.load();
}

uint32_t view_last_frame(ViewerEngine* v) { return v && v->endpoint ? sess_input_next_seq(v->endpoint) : 0; }
uint32_t view_frame_mark(ViewerEngine* v) { return v && v->endpoint ? sess_input_unacked_seq(v->endpoint) : 0; }

int view_public_key(ViewerEngine* v, uint8_t out[32]) {
  if (!v || !v->endpoint) {
    if (out) std::memset(out, 0, 32);
    return -1;
  }
  return ep_public_key(v->endpoint, out);
}

void view_stats(ViewerEngine* v, SessionStats* out) {
  if (v && v->endpoint && out) sess_stats(v->endpoint, out);
}

uint64_t view_wallpaper_jpeg(ViewerEngine* v, uint8_t* buf, uint64_t len) {
  if (!v) return 0;
  {
    std::lock_guard<std::mutex> l(v->wallpaper_lock);
    const auto& w = v->wallpaper;
    if (!w.empty()) {
      if (w.size() > 3 && w[0] == 0xFF && w[1] == 0xD8 && w.size() <= len && buf) {
        std::memcpy(buf, w.data(), w.size());
        return w.size();
      }
      return 0;
    }
  }
  if (v->session_up.load() && v->endpoint) sess_send_control(v->endpoint, "wallpaper?", "1");
  return 0;
}

}  // extern "C"
