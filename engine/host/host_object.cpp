#include "host_object.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdarg>
#include <cstring>

#include "control.h"
#include "field/field_thread.h"
#include "front_window.h"
#include "host_clip.h"
#include "host_drag.h"
#include "clip_endpoint_link.h"
#include "host_core.h"
#include "host_video.h"
#include "inject.h"
#include "pad_thread.h"
#include "quil/platform/file_identity.h"
#include "quil/platform/x11_display.h"
#include "quil/platform/named_event.h"
#include "quil/platform/power.h"
#include "sound_capture.h"
#include "watch_thread.h"

using namespace kvx::host;

namespace {

// Set while a host callback runs on this thread: host_stop refuses there.
thread_local int t_in_callback = 0;
struct InCallback {
  InCallback() { ++t_in_callback; }
  ~InCallback() { --t_in_callback; }
};

// The host's link to its endpoint: every send and session end goes through the public interface.
class EndpointLink final : public HostLink {
 public:
  explicit EndpointLink(HostEngine* h) : h_(h) {}
  void send_control(const char* name, const char* value) override;
  uint64_t current_session() override;
  int end_session_if_current(uint64_t id) override;
  void log(const char* tag, const char* text) override { log_print_wrap(tag, text); }
  bool ensure_watch() override;
  bool post_watch(WatchMessage m) override;
  int agent_name(const char* name) override;
  int send_blob(uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number) override;
  int blob_state(uint32_t number) override;
  bool ensure_field() override;

 private:
  HostEngine* h_;
};

}  // namespace

struct HostEngine {
  Endpoint* ep = nullptr;
  HostConfig cfg{};
  EngineCallbacks cbs{};
  bool have_cbs = false;
  AdmitFn admit = nullptr;
  void* admit_user = nullptr;
  char computer_name[64] = {};
  HostFacts facts;
  HostOptions options;
  HostCore core;
  EndpointLink link{this};
  std::unique_ptr<quil::desk::Desktop> desk;  // the injector's: network thread only
  std::mutex watch_lock;                      // starting the watch thread
  std::unique_ptr<WatchThread> watch;
  std::unique_ptr<HostVideo> video;          // the capture thread
  std::mutex field_lock;                     // starting the field thread
  std::unique_ptr<FieldThread> field;        // the focused field and the inspections
  kvx::sound::SoundCapture* sound = nullptr;  // the sound capture thread
  std::unique_ptr<kvx::clip::HostClipboard> clip;  // the clipboard thread
  quil::padbus::SimBus pad_bus;                    // the virtual gamepad bus: simulated, absent unless chosen
  std::unique_ptr<PadThread> pad;                  // the gamepad thread
  // The drag paths (host_drag.h): their own desktop connection (any thread, under drag_desk_lock), the
  // links the promises and announcements go through, and the dragger.
  std::unique_ptr<quil::desk::Desktop> drag_desk;
  std::mutex drag_desk_lock;
  std::unique_ptr<kvx::clip::EndpointClipLink> drag_link;
  kvx::clip::ClipHolder* drag_holder = nullptr;
  std::unique_ptr<kvx::clip::HostDragger> drag;
};

namespace {

void EndpointLink::send_control(const char* name, const char* value) {
  if (h_->ep) sess_send_control(h_->ep, name, value);
}
uint64_t EndpointLink::current_session() { return h_->ep ? sess_current_id(h_->ep) : 0; }
int EndpointLink::end_session_if_current(uint64_t id) { return h_->ep ? sess_end_if_current(h_->ep, id) : -1; }

bool EndpointLink::ensure_watch() {
  std::lock_guard<std::mutex> l(h_->watch_lock);
  if (h_->watch && h_->core.watch_exists.load()) return true;
  if (h_->core.video.stopping.load()) return false;
  if (!h_->watch) h_->watch = std::make_unique<WatchThread>(h_->core, *this, h_->options.display, h_->options.clock);
  return h_->watch->start();
}

bool EndpointLink::post_watch(WatchMessage m) {
  std::lock_guard<std::mutex> l(h_->watch_lock);
  return h_->watch && h_->watch->post(m);
}

int EndpointLink::agent_name(const char* name) {
  return h_->cfg.on_agent_name ? h_->cfg.on_agent_name(h_->cfg.user, name) : 0;
}

int EndpointLink::send_blob(uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number) {
  return h_->ep ? sess_send_blob_ex(h_->ep, kind, data, len, number) : -1;
}
int EndpointLink::blob_state(uint32_t number) { return h_->ep ? sess_blob_state(h_->ep, number) : -1; }

bool EndpointLink::ensure_field() {
  std::lock_guard<std::mutex> l(h_->field_lock);
  if (h_->core.video.stopping.load()) return false;
  if (!h_->field)
    h_->field = std::make_unique<FieldThread>(h_->core, *this,
                                              field_thread_options(h_->options.display, h_->options.clock));
  return h_->field->start();
}

HostEngine* host_of(void* user) { return static_cast<HostEngine*>(user); }

void copy_cut(char* out, size_t room, const char* in) {
  size_t n = std::strlen(in);
  if (n >= room) n = room - 1;
  std::memcpy(out, in, n);
  out[n] = 0;
}

void reply_clip(HostEngine* h, const char* form, ...) __attribute__((format(printf, 2, 3)));
void reply_clip(HostEngine* h, const char* form, ...) {
  char v[64];
  va_list ap;
  va_start(ap, form);
  std::vsnprintf(v, sizeof v, form, ap);
  va_end(ap);
  h->link.send_control("clip-set", v);
}

// ---- Host callbacks (network thread, endpoint lock held)

void host_on_status(void* user, uint32_t kind, const char* text) {
  InCallback c;
  HostEngine* h = host_of(user);
  if (h->cfg.on_event) h->cfg.on_event(h->cfg.user, kind, text);
}

int host_approve_fallback(void* user, const RequestInfo* request) {
  InCallback c;
  HostEngine* h = host_of(user);
  remember_front_window(h->core, *h->desk);
  return h->cfg.on_approve ? h->cfg.on_approve(h->cfg.user, request) : 0;
}

int host_approve(void* user, const RequestEntry* request) {
  InCallback c;
  HostEngine* h = host_of(user);
  remember_front_window(h->core, *h->desk);
  return h->cbs.approve ? h->cbs.approve(h->cbs.user, request) : 0;
}

void host_outcome(void* user, uint64_t request_id, uint32_t outcome) {
  InCallback c;
  HostEngine* h = host_of(user);
  if (h->cbs.outcome) h->cbs.outcome(h->cbs.user, request_id, outcome);
}

int host_on_admission(void* user, const RequestInfo* request) {
  InCallback c;
  HostEngine* h = host_of(user);
  int answer = h->admit ? h->admit(h->admit_user, request) : 0;
  return answer == 1 && h->core.video.stopping.load() ? -1 : answer;
}

Injector injector(HostEngine* h) { return Injector{h->core, *h->desk, h->link}; }

void host_on_session(void* user, int up) {
  InCallback c;
  HostEngine* h = host_of(user);
  HostCore& k = h->core;
  if (up) {
    uint64_t id = sess_current_id(h->ep);
    // A session never runs without the guards: failed ones are installed again for every session.
    bool guarded = !k.video.stopping.load() && h->link.ensure_watch();
    if (guarded && !k.guards_ready.load()) {
      std::lock_guard<std::mutex> l(h->watch_lock);
      guarded = h->watch && h->watch->reinstall();
    }
    if (!guarded) {
      log_print_wrap("input", "the session ends: the private local input guards are not in force");
      sess_end_if_current(h->ep, id);
      return;
    }
    if (h->cfg.on_session) h->cfg.on_session(h->cfg.user, 1);
    if (id == 0 || sess_current_id(h->ep) != id) return;
  }
  {
    std::lock_guard<std::mutex> l(k.pad_lock);
    k.rumble = RumbleState{};
  }
  k.video.video_paused.store(0);
  // The app hears of a session's end only when it heard of its start.
  const bool was_up = k.video.session_up.exchange(up ? 1 : 0) != 0;
  kvx::sound::media_audio_set_active(h->sound, up ? 1 : 0);
  if (!up && h->clip) h->clip->post_revoke();
  if (!up && h->drag) h->drag->on_session_down();
  if (!up) pad_release_request(k);  // the session's pad goes with it
  if (up) {
    k.video.key_frame_wanted.store(1);
    k.video.wallpaper_sent.store(0);
    k.video.display.store(0);
    k.video.display_changed.store(0);
    k.video.cursor_changed.store(1);
    k.video.front_recheck.store(1);
    {
      std::lock_guard<std::mutex> l(k.pad_lock);
      k.pad_fail_mark = 0;
      k.pad_kind = PadKind::Xbox360;
    }
    k.pad_on_request.store(0);
    k.game_front_force.store(1);
    host_send_permissions(k, h->link);
    host_send_capabilities(k, h->link, h->facts);
    restore_front_window(k, *h->desk, h->link);
    host_wake_capture(k);
    return;
  }
  k.approved_window.store(0);
  Injector in = injector(h);
  input_release_all(in, false);
  host_log(h->link, "input", "at most %d key(s) and %d mouse button(s) held at once", k.marks.max_keys.load(),
           k.marks.max_buttons.load());
  k.marks.max_keys = k.marks.max_buttons = k.marks.keys_held = 0;
  int changed;
  {
    std::lock_guard<std::mutex> l(k.lock);
    changed = agent_state_set_agent(k.agent, "", nullptr);
  }
  if (changed == 1) agent_drive_changed(k, h->link);
  k.video.crisp_on.store(0);
  k.video.view_burst.store(0);
  k.video.view_size.store(0);
  k.video.view_count.fetch_add(1);
  host_wake_capture(k);
  if (was_up && h->cfg.on_session) h->cfg.on_session(h->cfg.user, 0);
}

void host_on_input(void* user, const InputEvent* event) {
  InCallback c;
  HostEngine* h = host_of(user);
  if (!event) return;
  Injector in = injector(h);
  kvx::host::host_on_input(in, *event, h->options.clock);
}

void host_on_key_frame_wanted(void* user, uint32_t, uint64_t) {
  HostEngine* h = host_of(user);
  h->core.video.key_frame_wanted.store(1);
  h->core.video.crisp_reset.store(1);
  host_wake_capture(h->core);
}

void host_on_bitrate(void* user, uint32_t bits_per_second) {
  HostEngine* h = host_of(user);
  h->core.video.rate_kbps.store(static_cast<int>(bits_per_second / 1000));
  h->core.video.rate_changed.store(1);
}

void host_on_control_cb(void* user, const char* name, const char* value) {
  InCallback c;
  HostEngine* h = host_of(user);
  Injector in = injector(h);
  host_on_control(in, h->facts, name, value, h->options.clock());
}

void host_on_text(void* user, const char* text) {
  InCallback c;
  HostEngine* h = host_of(user);
  if (!h->core.video.session_up.load()) return;
  // The clipboard window takes the text; without it the viewer hears that it failed.
  if (!h->core.clipboard_off.load() && h->core.clipboard_window.load() && h->clip && h->clip->post_text(text)) return;
  kvx::clip::host_clip_reply_failed(h->ep, text);
}

// A clipboard offer of the viewer goes to the clipboard thread, which promises it here; without the
// thread (or with the clipboard forbidden) the viewer hears that it failed.
void host_on_clipboard_offer(HostEngine* h, const TransferOffer* offer) {
  if (!h->core.clipboard_off.load() && h->core.clipboard_window.load() && h->clip && h->clip->post_offer(*offer)) return;
  reply_clip(h, "offer %u%s", offer->offer, " failed");
}

void host_on_offer(void* user, const TransferOffer* offer) {
  InCallback c;
  HostEngine* h = host_of(user);
  if (!offer || !h->core.video.session_up.load()) return;
  if (offer->kind == 1) host_on_clipboard_offer(h, offer);
  // Dragged over or dropped on the picture: the drag paths, which live with the clipboard window.
  if ((offer->kind == 2 || offer->kind == 4) && h->drag && h->core.clipboard_window.load()) h->drag->on_offer(*offer);
}

void host_fx_act_as_user(void*, int on) {
  if (!on) {
    quil::fsid::restore();
    return;
  }
  // Without root the host can be no one but itself: there is nothing to switch. That is the person at
  // the console when it runs as them; otherwise (nobody there, or someone else) it reads as its own
  // user all the same. Each of the two is said once, not on every read. Who sits at the
  // console can change while the host runs, so it is looked up at every read, not once.
  if (const auto own = quil::fsid::own_reads(); own != quil::fsid::OwnReads::switches) {
    static std::atomic<bool> told_person{false}, told_own{false};
    if ((own == quil::fsid::OwnReads::the_person ? told_person : told_own).exchange(true)) return;
    char line[128];
    if (own == quil::fsid::OwnReads::the_person)
      std::snprintf(line, sizeof line, "reads files directly: it runs as the person (%u)",
                    static_cast<unsigned>(::geteuid()));
    else
      std::snprintf(line, sizeof line, "reads files as its own user (%u): it does not run as root",
                    static_cast<unsigned>(::geteuid()));
    log_print_wrap("clip", line);
    return;
  }
  // The person at the console; with nobody there, or a switch that did not take, nobody's identity,
  // so the transfer engine never reads as the host's own (root) one.
  errno = 0;
  if (quil::fsid::act_as_session_person()) return;
  char line[64];
  std::snprintf(line, sizeof line, "cannot read as the person (%lu)", static_cast<unsigned long>(errno ? errno : EPERM));
  log_print_wrap("clip", line);
}

// The clipboard thread reads copied paths as the session's person.
int host_clip_act_as_user(void* context, int on) {
  host_fx_act_as_user(context, on);
  return 0;
}

kvx::clip::HostClipOptions host_clip_options(const HostOptions& options) {
  kvx::clip::HostClipOptions o;
  o.display = options.display;
  o.clock = options.clock;
  o.act = host_clip_act_as_user;
  return o;
}

void host_on_pad_report(void* user, const PadState* state) {
  HostEngine* h = host_of(user);
  if (state && h->pad) kvx::host::host_on_pad_report(h->pad->pad(), *state);
}

struct AnswerPerms {
  HostEngine* host;
  int input, clipboard, files;
};

int host_apply_answer_perms(void* arg) {
  auto* r = static_cast<AnswerPerms*>(arg);
  HostEngine* h = r->host;
  if ((r->files != 0) != (r->clipboard != 0) || h->core.video.stopping.load()) return 1;
  h->core.input_off.store(r->input == 0);
  h->core.clipboard_off.store(r->clipboard == 0);
  if (h->ep) ep_set_fx_enabled(h->ep, r->clipboard != 0);
  return 0;
}

// This program's path, 1 to 259 characters; "" when it cannot be read or is longer.
std::string own_program_path() {
  char buf[260];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Where and as whom a grip's files are saved for a drop: as a paste would save them.
kvx::clip::ClipX11Options drag_save_options() {
  kvx::clip::ClipX11Options save;
  save.save_root_now = kvx::clip::clip_paste_root;
  save.act = host_clip_act_as_user;
  return save;
}

// The drag paths: the dragger over the host's clipboard thread, its own desktop connection and the
// endpoint. Without that connection nothing can be gripped or caught, and the drags stay off.
void host_drag_start(HostEngine* h) {
  const char* display = h->options.display.empty() ? nullptr : h->options.display.c_str();
  h->drag_desk = quil::desk::open_x11_desktop(display);
  if (!h->drag_desk) {
    log_print_wrap("clip", "no screen for drags: files are not dragged across the picture");
    return;
  }
  h->drag_link = std::make_unique<kvx::clip::EndpointClipLink>(h->ep);
  h->drag_holder = kvx::clip::clip_holder_new(h->drag_link.get());
  kvx::clip::HostDragOutlets o;
  o.post = [h](std::function<void()> w) { return h->clip->post(std::move(w)); };
  o.send_control = [h](const char* n, const char* v) { h->link.send_control(n, v); };
  o.session_up = [h] { return h->core.video.session_up.load() != 0; };
  o.host_stopping = [h] { return h->core.video.stopping.load() != 0; };
  o.clipboard_allowed = [h] { return h->core.clipboard_off.load() == 0; };
  o.input_allowed = [h] { return h->core.input_off.load() == 0; };
  // The guards' own flags: the input desktop is the network thread's to read.
  o.guards_ready = [h] { return h->core.watch_exists.load() && h->core.guards_ready.load(); };
  o.move = [h](int32_t x, int32_t y) {
    std::lock_guard<std::mutex> l(h->drag_desk_lock);
    if (h->drag_desk->point_private({x, y})) return false;
    const quil::desk::Rect v = h->drag_desk->virtual_screen();
    h->drag_desk->move_abs(screen_to_absolute(x, v.x, v.w), screen_to_absolute(y, v.y, v.h));
    return true;
  };
  o.left_button = [h](bool down) {
    std::lock_guard<std::mutex> l(h->drag_desk_lock);
    h->drag_desk->button(1, down);
  };
  o.pointer = [h]() -> std::optional<std::pair<int32_t, int32_t>> {
    std::lock_guard<std::mutex> l(h->drag_desk_lock);
    auto p = h->drag_desk->pointer();
    if (!p) return std::nullopt;
    return std::make_pair(p->x, p->y);
  };
  o.map_point = [h](int32_t x, int32_t y) {
    std::lock_guard<std::mutex> l(h->drag_desk_lock);
    int32_t ox = 0, oy = 0;
    host_map_point(h->core, *h->drag_desk, x, y, &ox, &oy);
    return std::make_pair(ox, oy);
  };
  o.marshal = [h](const TransferOffer& offer) { return kvx::clip::clip_mta_call(h->drag_holder, offer); };
  // For a helper of the person's, which cannot reach the data object: the files are saved as a paste
  // would save them, as the person and in their own folder, and only their URIs cross over.
  o.save_files = [](quil::ole::DataObject& obj) {
    return kvx::clip::clip_save_promise(obj, drag_save_options(), nullptr).uris;
  };
  // The in-process catcher saves into the same folder, as this process.
  o.can_save = [] { return kvx::clip::clip_save_can_begin(drag_save_options()); };
  o.announce_out = [h](const std::vector<std::string>& paths) {
    uint32_t offer = 0;
    return kvx::clip::clip_announce_drag(*h->drag_link, paths, 3, 0, 0,
                                         [](void* ctx, int on) {
                                           host_fx_act_as_user(ctx, on);
                                           return 0;
                                         },
                                         nullptr, &offer);
  };
  o.drag_out_announced = [h] { h->core.drag_out_pending.store(1); };
  std::string program = h->options.catcher_program;
  o.new_helper = [program, display = h->options.display](kvx::clip::DragFilesCallback f,
                                                         kvx::clip::DragEventCallback e,
                                                         void* ctx) -> kvx::clip::DragHelper* {
    // As root the helper is a process of this program in the person's session; otherwise the catcher
    // runs in this process, when this program has one.
    std::string path = program;
    if (path.empty() && geteuid() == 0) {
      path = own_program_path();
      if (path.empty()) return nullptr;
    }
    if (!path.empty()) return kvx::clip::clip_drag_helper_new(path, f, e, ctx, display);
    return kvx::clip::clip_drag_helper_new_in_process(kvx::clip::clip_catcher_runner(), f, e, ctx);
  };
  o.clock = h->options.clock;
  o.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  h->drag = std::make_unique<kvx::clip::HostDragger>(std::move(o));
  h->core.drag_input = [h](int kind, int32_t x, int32_t y) { return h->drag->on_input(kind, x, y); };
  h->core.drag_control = [h](const char* name, const char* value, bool left_held, int32_t x, int32_t y) {
    if (!std::strcmp(name, "drag-out")) h->drag->on_drag_out(value, left_held, x, y);
    else if (!std::strcmp(name, "drag-in")) h->drag->on_drag_in(value);
    else if (!std::strcmp(name, "drag-taken")) h->drag->on_drag_taken();
  };
}

}  // namespace

namespace kvx::host {

uint32_t fnv1a32(const char* text) { return kvx::clip::clip_fnv1a32(text, std::strlen(text)); }

HostOptions host_options_from_env() {
  HostOptions o;
  // $DISPLAY, or the X server the process follows since (the worker's console moved).
  o.display = quil::xdisplay::target().name;
  if (const char* b = std::getenv("QUIL_PAD_BUS")) o.simulated_pad_bus = std::strcmp(b, "simulated") == 0;
  return o;
}

HostEngine* host_start_with(const HostConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                            HostEngine** out, const HostOptions& options) {
  if (out) *out = nullptr;
  if (!cfg) return nullptr;
  if (cbs && (cbs->size != sizeof(EngineCallbacks) || cbs->slots < 1 || cbs->slots > 4)) return nullptr;
  auto* h = new (std::nothrow) HostEngine();
  if (!h) return nullptr;
  h->cfg = *cfg;
  if (cbs) {
    h->cbs = *cbs;
    h->have_cbs = true;
  }
  h->admit = admit;
  h->admit_user = admit_user;
  h->options = options;
  copy_cut(h->computer_name, sizeof h->computer_name, cfg->computer_name ? cfg->computer_name : "Windows");
  char version[32];
  copy_cut(version, sizeof version, cfg->app_version ? cfg->app_version : "");
  h->facts.version = version;
  h->facts.battery = quil::power::has_system_battery();
  h->core.video.rate_kbps.store(3000);
  // The widest picture: 0 or a value that reads as negative means 1920.
  const auto max_width = static_cast<int32_t>(cfg->max_width);
  h->core.video.max_width = max_width > 0 ? max_width : 1920;
  // Displays refused (their server not proven) or lost are told in the log.
  quil::xdisplay::set_report([](const char* text) { log_print_wrap("host", text); });
  h->desk = quil::desk::open_x11_desktop(options.display.empty() ? nullptr : options.display.c_str());
  if (!h->desk) {
    log_print_wrap("host", "no screen to put input in: the viewer's input goes nowhere");
    // The host still answers its control messages; a one-pixel screen keeps the pointer maths whole.
    h->desk = quil::desk::null_desktop({0, 0, 1, 1});
  }

  // The capture thread starts before the endpoint exists; it reaches the endpoint only in a session.
  h->video = std::make_unique<HostVideo>(h->core, h->link, h->facts, options.display, options.clock);
  if (!h->video->start()) log_print_wrap("host", "the capture thread did not start: no pictures");

  EndpointConfig ec{};
  ec.role = 1;
  ec.rv_host = cfg->rv_host;
  ec.rv_port = cfg->rv_port;
  ec.data_dir = cfg->data_dir;
  ec.node_name = h->computer_name;
  ec.route_mode = 0;
  ec.password = cfg->password;
  ec.accept_requests = cfg->accept_requests;
  ec.user = h;
  ec.on_status = host_on_status;
  ec.on_approve = host_approve_fallback;
  ec.on_session = host_on_session;
  ec.on_input = ::host_on_input;
  ec.on_key_frame = host_on_key_frame_wanted;
  ec.on_rate = host_on_bitrate;
  ec.on_control = host_on_control_cb;
  ec.on_text = host_on_text;
  ec.on_offer = host_on_offer;
  ec.on_file_access = host_fx_act_as_user;
  ec.on_pad = ::host_on_pad_report;
  EngineCallbacks ours{};
  if (cbs) {
    ours = *cbs;
    ours.user = h;
    ours.approve = host_approve;
    ours.outcome = host_outcome;
  }
  h->ep = ep_create(&ec, cbs ? &ours : nullptr, admit ? host_on_admission : nullptr, admit ? h : nullptr);
  if (!h->ep) {
    if (host_stop(h) != 0 && out) *out = h;
    return nullptr;
  }
  h->video->set_endpoint(h->ep);
  h->clip = std::make_unique<kvx::clip::HostClipboard>(
      h->ep, kvx::clip::HostClipFlags{&h->core.video.session_up, &h->core.clipboard_off, &h->core.video.stopping},
      host_clip_options(options));
  if (h->clip->start()) {
    h->core.clip_ask = [h] { return h->clip->post_ask(); };
    host_drag_start(h);
    h->core.clipboard_window.store(1);
  } else {
    log_print_wrap("clip", "no clipboard window: the clipboard stays this computer's");
  }
  PadOutlets pad_out;
  pad_out.send = [h](const char* n, const char* v) { h->link.send_control(n, v); };
  pad_out.send_to = [h](uint64_t id, const char* n, const char* v) { return sess_send_control_to(h->ep, id, n, v); };
  pad_out.log = [](const char* tag, const char* text) { log_print_wrap(tag, text); };
  // Without a bus there is nothing to plug pads into and no driver the service could install.
  h->pad_bus.set_present(options.simulated_pad_bus);
  if (options.simulated_pad_bus)  // the service can install the driver when its event exists
    pad_out.installable = [] { return quil::named_event::open_for_set(kPadInstallEvent).has_value(); };
  else
    pad_out.installable = [] { return false; };
  pad_out.driver_installed = [h] {
    if (h->cfg.on_event) h->cfg.on_event(h->cfg.user, KVX_HOST_EVENT_PAD_DRIVER, "ViGEmBus");
  };
  pad_out.ask_install = ask_pad_install_service;
  // The gamepad thread reads the window in front on a display connection of its own.
  std::shared_ptr<quil::desk::FrontReader> front(
      quil::desk::open_x11_front_reader(options.display.empty() ? nullptr : options.display.c_str()));
  if (front)
    pad_out.front = [front](FrontWindow& w) { return front_window_of(*front, w); };
  h->pad = std::make_unique<PadThread>(h->core, h->pad_bus, std::move(pad_out), options.clock);
  if (h->pad->start()) {
    h->core.pad_install = [h](uint64_t now) { host_pad_install(h->pad->pad(), now); };
    h->core.pad_thread.store(1);
  } else {
    log_print_wrap("host", "the gamepad thread did not start: no gamepad");
  }
  h->sound = kvx::sound::media_audio_create(h->ep);
  if (!h->sound) log_print_wrap("host", "the sound capture thread did not start: no sound");
  return h;
}

}  // namespace kvx::host

extern "C" {

HostEngine* host_start(const HostConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                       HostEngine** out) {
  return host_start_with(cfg, cbs, admit, admit_user, out, host_options_from_env());
}

HostEngine* host_start_default(const HostConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                               HostEngine** out) {
  return host_start(cfg, cbs, admit, admit_user, out);
}

int host_stop(HostEngine* h) {
  if (!h) return 0;
  // Not from a host callback, nor from the host's own watch thread: the endpoint cannot be
  // destroyed from its network thread, and a thread cannot join itself.
  if (t_in_callback) return -1;
  {
    std::lock_guard<std::mutex> l(h->watch_lock);
    if (h->watch && h->watch->on_this_thread()) return -1;
  }
  if (host_stop_threads(h, 0) != 0) return -1;
  if (h->video && !h->video->stop()) return -1;
  {
    std::lock_guard<std::mutex> l(h->watch_lock);
    if (h->watch && !h->watch->stop()) return -1;
  }
  h->core.field.run.store(0);
  {
    std::lock_guard<std::mutex> l(h->field_lock);
    if (h->field && !h->field->stop()) return -1;
  }
  if ((h->clip && h->clip->on_this_thread()) || (h->pad && h->pad->on_this_thread())) return -1;
  if (h->pad) h->pad->stop();
  h->core.pad_thread.store(0);
  h->core.clipboard_window.store(0);
  if (h->clip) h->clip->stop();
  // The promises' reads fail from here on, so a save of a grip's files for the helper ends soon.
  if (h->drag_holder) kvx::clip::clip_holder_clear(h->drag_holder);
  if (h->drag) h->drag->stop();  // after the clipboard thread: no grip or let-go of it runs now
  if (h->drag_holder) {
    kvx::clip::clip_holder_wait_idle(h->drag_holder);
    kvx::clip::clip_holder_release(h->drag_holder);
    h->drag_holder = nullptr;
  }
  if (kvx::sound::media_audio_destroy(h->sound) != 0) return -1;
  h->sound = nullptr;
  if (h->ep && ep_destroy(h->ep) != 0) return -1;
  h->ep = nullptr;
  delete h;
  return 0;
}

int host_stop_threads(HostEngine* h, int only_if_idle) {
  if (!h) return -1;
  if (only_if_idle) {
    // The endpoint decides whether a session is up, under its own lock: nothing changes when it is.
    if (h->ep) {
      const int busy = ep_stop(h->ep, 1);
      if (busy != 0) return busy;
    }
    h->core.video.session_up.store(0);
    h->core.video.stopping.store(1);
  } else {
    h->core.video.session_up.store(0);
    h->core.video.stopping.store(1);
    if (h->ep && ep_stop(h->ep, 0) != 0) return -1;
  }
  h->core.watch_run.store(0);
  host_wake_capture(h->core);
  return 0;
}

int host_list_requests(HostEngine* h, RequestEntry* out, int capacity) {
  return h ? ep_list_requests(h->ep, out, capacity) : -1;
}

void host_set_input_allowed(HostEngine* h, int allowed) {
  h->core.input_off.store(allowed == 0);
  host_send_permissions(h);
}

void host_set_clipboard_allowed(HostEngine* h, int allowed) {
  h->core.clipboard_off.store(allowed == 0);
  if (h->ep) ep_set_fx_enabled(h->ep, allowed);
  host_send_permissions(h);
}

void host_set_agent_allowed(HostEngine* h, int allowed) {
  bool was;
  {
    std::lock_guard<std::mutex> l(h->core.lock);
    was = agent_state_active(h->core.agent) != 0;
    agent_state_set_enabled(h->core.agent, allowed);
  }
  if (h->ep) ep_set_allow_agents(h->ep, allowed);
  if (was && !allowed) {
    h->link.send_control("agent-state", "disabled");
    agent_drive_changed(h->core, h->link);
  }
}

void host_set_accept_requests(HostEngine* h, int accept) {
  if (h->ep) ep_set_accept_requests(h->ep, accept);
}

int host_set_password(HostEngine* h, const char* text) { return h->ep ? ep_change_password(h->ep, text) : -1; }

void host_end_session(HostEngine* h) {
  if (h->ep) sess_end(h->ep);
}

int host_request_info(HostEngine* h, RequestInfo* out) { return h->ep ? ep_request_info(h->ep, out) : -1; }

int host_answer_request(HostEngine* h, uint64_t request_id, int accept, int input, int clipboard, int files,
                        RequestOutcome* out) {
  if (!h->ep) return -1;
  AnswerPerms perms{h, input, clipboard, files};
  return ep_answer_request(h->ep, request_id, accept, host_apply_answer_perms, &perms, out);
}

void host_send_permissions(HostEngine* h) { kvx::host::host_send_permissions(h->core, h->link); }

void host_send_capabilities(HostEngine* h) { kvx::host::host_send_capabilities(h->core, h->link, h->facts); }

Endpoint* host_endpoint(HostEngine* h) { return h ? h->ep : nullptr; }

}  // extern "C"
