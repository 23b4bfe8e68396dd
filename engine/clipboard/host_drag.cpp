#include "host_drag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "clip_log.h"

namespace kvx::clip {
namespace {

std::atomic<CatcherRun> g_runner{nullptr};

void files_cb(void* ctx, const std::vector<std::string>& paths) {
  static_cast<HostDragger*>(ctx)->on_caught_files(paths);
}
void event_cb(void* ctx, int kind, int32_t grip, int32_t value) {
  static_cast<HostDragger*>(ctx)->on_event(kind, grip, value);
}

}  // namespace

void clip_set_catcher_runner(CatcherRun runner) { g_runner = runner; }
CatcherRun clip_catcher_runner() { return g_runner.load(); }

HostDragger::HostDragger(HostDragOutlets out) : out_(std::move(out)) {
  if (!out_.sleep) out_.sleep = [](int) {};
}

HostDragger::~HostDragger() { stop(); }

void HostDragger::log(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  clip_log("%s", line);
}

HostDrag HostDragger::state() {
  std::lock_guard g(drag_m_);
  return d_;
}

void HostDragger::send_report(const std::string& value) {
  if (!value.empty() && out_.send_control) out_.send_control("dropped", value.c_str());
}

void HostDragger::with_helper(const std::function<void(DragHelper*)>& f) {
  std::lock_guard g(helper_m_);
  if (helper_) f(helper_);
}

void HostDragger::on_offer(const TransferOffer& offer) {
  if (stopping_ || (offer.kind != 2 && offer.kind != 4)) return;
  if (!out_.clipboard_allowed() || !out_.session_up()) return;
  if (!out_.input_allowed()) {
    log("files dragged over the picture: the mouse is not allowed here, nothing is dropped");
    return;
  }
  const auto [x, y] = out_.map_point(static_cast<int32_t>(offer.x), static_cast<int32_t>(offer.y));
  {
    std::lock_guard g(drag_m_);
    host_drag_offer_posted(d_, x, y, out_.clock());
  }
  auto copy = std::make_shared<ClipOwnedOffer>(offer);
  if (out_.post([this, copy] { grip_offer(*copy); })) return;
  std::lock_guard g(drag_m_);
  if (d_.pending > 0) --d_.pending;  // the post failed: it will never be handled
}

void HostDragger::grip_offer(ClipOwnedOffer& owned) {
  const TransferOffer& offer = owned.view();
  uint64_t bytes = 0;
  const int items = offer.count > 0 ? offer.count : 0;
  for (int i = 0; i < items; ++i) bytes += offer.items[i].size;
  const char* first_name = items > 0 ? offer.items[0].name : nullptr;
  const auto [x, y] = out_.map_point(static_cast<int32_t>(offer.x), static_cast<int32_t>(offer.y));
  GripStart s;
  {
    std::lock_guard g(drag_m_);
    s = host_drag_begin(d_, offer.kind, items, bytes, x, y, out_.clock());
  }
  send_report(s.report);
  if (!s.grip) return;
  bool sent = false;
  // Gripped, the files are held on this desktop as if they could be dropped: never when the drop
  // could not save them (the person's temporary folder cannot be written).
  const bool can_save = !out_.can_save || out_.can_save();
  if (!can_save) log("files dragged over the picture: they could not be saved here for a drop");
  if (can_save && helper_ensure()) {
    const std::vector<uint8_t> block = out_.marshal(offer);
    if (!block.empty()) {
      keep_files(s.grip, block);  // before the helper can ask for them
      std::lock_guard g(helper_m_);
      sent = helper_ && clip_drag_grip(helper_, s.grip, x, y, block.data(), block.size(), first_name) == 0;
    }
  }
  if (sent) return;
  std::string report;
  {
    std::lock_guard g(drag_m_);
    report = host_drag_start_failed(d_, s.grip, out_.clock());
  }
  send_report(report);
  log("files dragged over the picture cannot be carried here");
}

int HostDragger::helper_ensure() {
  if (stopping_) return 0;
  DragHelper* dead = nullptr;
  {
    std::lock_guard g(helper_m_);
    if (helper_ && clip_drag_helper_alive(helper_)) return 1;
    std::swap(dead, helper_);
  }
  // Stopped outside the helper lock: its reader may be waiting to write a command.
  if (dead && clip_drag_helper_stop(dead) != 0) {
    std::lock_guard g(helper_m_);
    if (!helper_) helper_ = dead;
    return 0;
  }
  std::lock_guard g(helper_m_);
  if (helper_) return clip_drag_helper_alive(helper_);
  const uint64_t now = out_.clock();
  if (helper_failed_ && (now < helper_failed_at_ || now - helper_failed_at_ < kHelperRetryUs)) return 0;
  helper_ = out_.new_helper ? out_.new_helper(files_cb, event_cb, this) : nullptr;
  if (helper_) {
    helper_failed_ = false;
    return 1;
  }
  helper_failed_ = true;
  helper_failed_at_ = now;
  return 0;
}

void HostDragger::keep_files(int32_t grip, const std::vector<uint8_t>& block) {
  std::lock_guard f(files_m_);
  files_grip_ = grip;
  files_block_ = block;
  files_obj_.reset();
  files_saving_ = false;
  files_uris_.clear();
}

void HostDragger::reap_savers() {
  for (auto it = savers_.begin(); it != savers_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = savers_.erase(it);
  }
}

// The helper (a process of the person's, which cannot reach the grip's data object) asks for the files
// of grip n. Only the grip being held or dropped gets them, saved for the person: never a path of this
// side's own.
void HostDragger::files_wanted(int32_t grip) {
  bool wanted;
  {
    std::lock_guard g(drag_m_);
    wanted = host_drag_files_wanted(d_, grip);
  }
  std::vector<std::string> uris;
  {
    std::lock_guard f(files_m_);
    reap_savers();
    if (wanted && grip == files_grip_) {
      if (files_saving_) return;  // the save under way answers when it ends
      if (!files_uris_.empty()) {
        uris = files_uris_;
      } else {
        if (!files_obj_ && !files_block_.empty()) {
          quil::ole::unmarshal_data_object(files_block_.data(), files_block_.size(), files_obj_);
          files_block_.clear();
        }
        if (files_obj_ && out_.save_files) {
          // The save pulls the files from the viewer: a thread of its own, so that the helper's other
          // answers go on being read meanwhile.
          auto done = std::make_shared<std::atomic<bool>>(false);
          try {
            std::thread t([this, grip, obj = files_obj_, done] {
              std::vector<std::string> saved = out_.save_files(*obj);
              {
                std::lock_guard l(files_m_);
                if (grip == files_grip_) {
                  files_saving_ = false;
                  files_uris_ = saved;
                }
              }
              if (saved.empty()) log("files dragged over the picture could not be saved here (seq %d)", grip);
              with_helper([&](DragHelper* h) { clip_drag_grip_uris(h, grip, saved); });
              done->store(true);
            });
            savers_.push_back({std::move(t), done});
            files_saving_ = true;
            return;
          } catch (const std::system_error&) {
          }
        }
      }
    }
  }
  if (uris.empty()) log("files dragged over the picture: none given to the helper (seq %d)", grip);
  with_helper([&](DragHelper* h) { clip_drag_grip_uris(h, grip, uris); });
}

void HostDragger::on_event(int kind, int32_t grip, int32_t value) {
  if (stopping_ || (out_.host_stopping && out_.host_stopping())) return;
  if (kind == kDragFilesWanted) {
    files_wanted(grip);
    return;
  }
  const bool input_allowed = out_.input_allowed();
  DragActions a;
  int32_t current;
  int state;
  {
    std::lock_guard g(drag_m_);
    current = d_.grip;
    state = d_.state;
    a = host_drag_on_event(d_, kind, grip, value, input_allowed, out_.clock());
    // Injected while the drag lock is held, so the viewer's input cannot come between.
    if (a.press && out_.guards_ready() && out_.move(d_.grip_x, d_.grip_y)) out_.left_button(true);
    if (a.move_last) out_.move(d_.last_x, d_.last_y);
    if (a.release) out_.left_button(false);
    if (a.wake_let_go) let_go_.set();
  }
  run(a, kind, grip, value, input_allowed, current, state);
}

void HostDragger::run(const DragActions& a, int kind, int32_t grip, int32_t value, bool input_allowed,
                      int32_t current, int state) {
  send_report(a.report);
  if (a.refused_log)
    log("the drag grip was refused (seq %d, current %d, state %d, input %d)", grip, current, state,
        input_allowed ? 1 : 0);
  if (a.let_go) with_helper([&](DragHelper* h) { clip_drag_ungrip(h, a.let_go); });
  if (a.drop_now) {
    // The helper's drag loop starts with the button down; a small jiggle lets it see the pointer move
    // before the button comes up over the target.
    int32_t lx, ly;
    {
      std::lock_guard g(drag_m_);
      lx = d_.last_x, ly = d_.last_y;
    }
    out_.sleep(150);
    out_.move(lx + 3, ly + 3);
    out_.sleep(50);
    out_.move(lx, ly);
    out_.sleep(150);
    std::lock_guard g(drag_m_);
    out_.left_button(false);
    host_drag_dropped(d_, grip);
  }
  if (kind == kDragGripDone)
    log("files dragged over the picture: %s", value != 0 ? "dropped here, pulled now" : "not dropped");
  else if (kind == kDragGripFailed && state == kDragGripping)
    log("files dragged over the picture: the drag did not start here (seq %d, HRESULT 0x%08x)", grip,
        static_cast<uint32_t>(value));
  else if (kind == kDragGripFailed)
    log("files dragged over the picture: the helper could not carry the drag (seq %d, HRESULT 0x%08x)", grip,
        static_cast<uint32_t>(value));
}

void HostDragger::on_caught_files(const std::vector<std::string>& paths) {
  if (stopping_ || !out_.session_up() || !out_.clipboard_allowed()) return;
  if (out_.announce_out(paths) == 0 && out_.drag_out_announced) out_.drag_out_announced();
}

bool HostDragger::on_input(int kind, int32_t x, int32_t y) {
  if (stopping_) return false;
  DragInput r;
  {
    std::lock_guard g(drag_m_);
    r = host_drag_input(d_, kind, x, y, out_.clock());
    if (r.outcome == DragInput::drop_here) {
      // The viewer's drop becomes the helper's: its drag loop sees the button come up here.
      out_.move(x, y);
      out_.left_button(false);
      host_drag_dropped(d_, r.grip);
    }
  }
  send_report(r.report);
  return r.outcome != DragInput::pass;
}

void HostDragger::on_drag_out(const char* value, bool left_held, int32_t x, int32_t y) {
  if (stopping_ || !out_.clipboard_allowed()) return;
  const bool catch_it = value && std::strcmp(value, "1") == 0 && left_held;
  out_.post([this, catch_it, x, y] {
    if (catch_it) {
      if (helper_ensure()) with_helper([&](DragHelper* h) { clip_drag_catch(h, x, y); });
    } else {
      with_helper([](DragHelper* h) { clip_drag_hide(h); });
    }
  });
}

void HostDragger::on_drag_in(const char* value) {
  if (stopping_ || !value || std::strcmp(value, "0") != 0) return;
  out_.post([this] { let_go(); });
}

void HostDragger::on_drag_taken() {
  if (stopping_) return;
  out_.post([this] { with_helper([](DragHelper* h) { clip_drag_hide(h); }); });
}

void HostDragger::on_session_down() {
  if (stopping_) return;
  out_.post([this] {
    with_helper([](DragHelper* h) { clip_drag_hide(h); });
    let_go();
  });
}

void HostDragger::let_go() {
  LetGo g;
  {
    std::lock_guard l(drag_m_);
    g = host_drag_let_go_begin(d_);
    if (g.grip) let_go_.reset();
  }
  if (!g.grip) return;
  with_helper([&](DragHelper* h) { clip_drag_ungrip(h, g.grip); });
  if (g.button_ours) {
    // A nudge, so the helper's drag loop looks at its state again.
    if (auto p = out_.pointer()) {
      out_.move(p->first + 1, p->second);
      out_.move(p->first, p->second);
    }
  }
  const bool heard = let_go_.wait_for(std::chrono::milliseconds(out_.let_go_wait_ms));
  {
    std::lock_guard l(drag_m_);
    if (host_drag_let_go_end(d_, g.grip)) out_.left_button(false);
  }
  log("files dragged over the picture: let go here%s", heard ? "" : ", the helper said nothing in time");
}

void HostDragger::stop() {
  stopping_ = 1;
  DragHelper* h = nullptr;
  {
    std::lock_guard g(helper_m_);
    std::swap(h, helper_);
  }
  if (h) clip_drag_helper_stop(h);
  // Its reader is gone, so no save starts now; those under way end by themselves (their reads fail
  // once the endpoint stopped).
  std::list<Saver> savers;
  {
    std::lock_guard f(files_m_);
    savers.swap(savers_);
  }
  for (Saver& s : savers) s.thread.join();
}

}  // namespace kvx::clip
