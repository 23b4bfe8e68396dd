#include "picture_drop.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "clip_endpoint_link.h"
#include "drag_state.h"
#include "viewer_internal.h"
#include "x_window.h"

namespace kvx::viewer {
namespace {

namespace ole = quil::ole;

void view_log(const char* text) { log_print_wrap("clip", text); }

class PictureDropTarget final : public ole::DropTarget {
 public:
  explicit PictureDropTarget(ViewerEngine* v) : v_(v) {}
  void forget_viewer() {
    std::lock_guard g(m_);
    v_ = nullptr;
  }

  ole::HRESULT DragEnter(std::shared_ptr<ole::DataObject> data, uint32_t, ole::DragPoint pt,
                         uint32_t* effect) override {
    std::lock_guard g(m_);
    clip::DropFacts f = facts(data.get(), pt, effect ? *effect : 0);
    clip::DropActions a = clip::picture_drag_enter(state_, f);
    if (a.announce_over) {
      uint32_t offer = 0;
      if (announce(data.get(), 4, f.hx, f.hy, &offer, nullptr, nullptr) == 0) {
        clip::picture_drag_announced(state_, offer, f.hx, f.hy);
        // The host grips at this point: the pointer goes there first.
        view_drop_pointer(v_, 0, f.hx, f.hy);
        state_.last_x = f.hx;
        state_.last_y = f.hy;
      }
    }
    if (effect) *effect = a.copy ? ole::kDropEffectCopy : ole::kDropEffectNone;
    return ole::kSOk;
  }

  ole::HRESULT DragOver(uint32_t, ole::DragPoint pt, uint32_t* effect) override {
    std::lock_guard g(m_);
    clip::DropFacts f = facts(nullptr, pt, effect ? *effect : 0);
    clip::DropActions a = clip::picture_drag_over(state_, f);
    if (a.move) view_drop_pointer(v_, 0, f.hx, f.hy);
    if (effect) *effect = a.copy ? ole::kDropEffectCopy : ole::kDropEffectNone;
    return ole::kSOk;
  }

  ole::HRESULT DragLeave() override {
    std::lock_guard g(m_);
    carry_out(clip::picture_drag_leave(state_), 0, 0);
    return ole::kSOk;
  }

  ole::HRESULT Drop(std::shared_ptr<ole::DataObject> data, uint32_t, ole::DragPoint pt, uint32_t* effect) override {
    std::lock_guard g(m_);
    clip::DropFacts f = facts(data.get(), pt, effect ? *effect : 0);
    clip::DropActions a = clip::picture_drop(state_, f);
    carry_out(a, f.hx, f.hy);
    bool copied = a.copy;
    if (a.announce_drop) {
      uint32_t offer = 0;
      int items = 0;
      uint64_t bytes = 0;
      char json[96];
      if (announce(data.get(), 2, f.hx, f.hy, &offer, &items, &bytes) == 0) {
        std::snprintf(json, sizeof json, R"({"items":%d,"size":%llu})", items, static_cast<unsigned long long>(bytes));
      } else {
        std::snprintf(json, sizeof json, R"({"error":"%s"})", "refused");
        copied = false;
      }
      if (v_) raise_event(v_, "dropped", json);
    }
    if (a.refused && v_) raise_event(v_, "dropped", R"({"error":"refused"})");
    if (effect) *effect = copied ? ole::kDropEffectCopy : ole::kDropEffectNone;
    return ole::kSOk;
  }

 private:
  // What the view knows now; `data` only on enter and drop.
  clip::DropFacts facts(ole::DataObject* data, ole::DragPoint pt, uint32_t allowed) {
    clip::DropFacts f;
    f.viewer = v_ != nullptr;
    if (!v_) return f;
    if (data) f.has_files = data->QueryGetData({ole::kCfHDrop, ole::kTymedHGlobal, -1}) == ole::kSOk;
    f.fx_ready = ep_fx_ready(v_->endpoint) == 1;
    f.copy_allowed = (allowed & ole::kDropEffectCopy) != 0;
    f.host_live = v_->host_transfer_live.load();
    f.view_only = v_->view_only.load() != 0;
    f.takes_at_point = false;
    if (v_->session_up.load() && v_->clipboard_wanted.load() && v_->host_clipboard_on.load() && f.host_live != 0) {
      // The simulated layer's points are the window's own pixels.
      if (auto p = view_map_point(v_->host_w.load(), v_->host_h.load(), v_->win_w, v_->win_h, pt.x, pt.y, false)) {
        f.takes_at_point = true;
        f.hx = p->x;
        f.hy = p->y;
      }
    }
    return f;
  }

  int announce(ole::DataObject* data, uint32_t kind, int32_t hx, int32_t hy, uint32_t* offer, int* items,
               uint64_t* bytes) {
    if (!v_ || !data) return -1;
    ole::Medium m;
    if (ole::failed(data->GetData({ole::kCfHDrop, ole::kTymedHGlobal, -1}, m))) return -1;
    const auto paths = ole::paths_of_hdrop(m.global, clip::kClipMaxAnnounced);
    clip::EndpointClipLink link(v_->endpoint);
    return clip::clip_announce_drag(link, paths, kind, hx, hy, nullptr, nullptr, offer, items, bytes);
  }

  void carry_out(const clip::DropActions& a, int32_t hx, int32_t hy) {
    if (!v_) return;
    if (a.move) view_drop_pointer(v_, 0, hx, hy);
    if (a.button_up) view_drop_pointer(v_, 1, hx, hy);
    if (a.drag_in_off) sess_send_control(v_->endpoint, "drag-in", "0");
    if (a.withdraw) ep_fx_cancel_offer(v_->endpoint, a.withdraw);
  }

  std::mutex m_;
  ViewerEngine* v_;
  clip::PictureDrop state_;
};

std::mutex g_targets_m;
std::vector<std::pair<uint64_t, std::shared_ptr<PictureDropTarget>>> g_targets;

}  // namespace

void view_drop_register(ViewerEngine* v, uint64_t window) {
  auto t = std::make_shared<PictureDropTarget>(v);
  if (ole::failed(ole::drag_layer().register_target(window, t))) return;
  std::lock_guard g(g_targets_m);
  g_targets.emplace_back(window, std::move(t));
}

void view_drop_revoke(ViewerEngine*, uint64_t window) {
  ole::drag_layer().revoke_target(window);
  std::shared_ptr<PictureDropTarget> t;
  {
    std::lock_guard g(g_targets_m);
    for (auto it = g_targets.begin(); it != g_targets.end(); ++it) {
      if (it->first != window) continue;
      t = std::move(it->second);
      g_targets.erase(it);
      break;
    }
  }
  // A drag the person still holds may call it: it answers as a target without a viewer.
  if (t) t->forget_viewer();
}

void view_drop_pointer(ViewerEngine* v, int kind, int32_t x, int32_t y) {
  if (!v) return;
  InputEvent e{};
  e.kind = kind == 0 ? 0 : 1;
  e.x = x;
  e.y = y;
  if (kind != 0) {
    e.button = 1;
    e.pressed = 0;
  }
  view_queue_input(v, e);
}

bool view_point_outside(int pw, int ph, int ww, int wh, int x, int y) {
  if (pw <= 0 || ph <= 0 || ww <= 0 || wh <= 0) return false;
  const double s = std::min(double(ww) / pw, double(wh) / ph);
  const double sw = pw * s, sh = ph * s;
  const double left = (ww - sw) / 2, top = (wh - sh) / 2;
  return x < left || y < top || x >= left + sw || y >= top + sh;
}

void view_drag_out_motion(ViewerEngine* v, int x, int y) {
  int changed = -1;
  {
    std::lock_guard<std::mutex> l(v->input_lock);
    if (!(v->win_input.button_mask & 2u) || !v->session_up.load() || v->host_w.load() <= 0 || v->host_h.load() <= 0)
      return;
    const int outside = view_point_outside(v->host_w.load(), v->host_h.load(), v->win_w, v->win_h, x, y) ? 1 : 0;
    if (outside != v->win_input.outside) changed = v->win_input.outside = outside;
  }
  if (changed >= 0) sess_send_control(v->endpoint, "drag-out", changed ? "1" : "0");
}

void view_drag_out_release(ViewerEngine* v) {
  bool was;
  {
    std::lock_guard<std::mutex> l(v->input_lock);
    was = v->win_input.outside != 0;
    v->win_input.outside = 0;
  }
  if (was) sess_send_control(v->endpoint, "drag-out", "0");
}

void view_drag_out_offer(ViewerEngine* v, std::unique_ptr<clip::ClipOwnedOffer> offer, bool left_down,
                         const DragLoop& loop) {
  {
    std::lock_guard<std::mutex> l(v->input_lock);
    if (!v->win_input.outside || !(v->win_input.button_mask & 2u) || !left_down) return;
  }
  auto obj = clip::clip_mta_call2(v->drag_holder, offer->view());
  if (!obj) return;
  sess_send_control(v->endpoint, "drag-taken", "1");
  {
    std::lock_guard<std::mutex> l(v->input_lock);
    v->win_input.button_mask &= ~2u;
    v->win_input.outside = 0;
  }
  uint32_t effect = ole::kDropEffectNone;
  const ole::HRESULT r = loop ? loop(obj, &effect) : ole::kDragDropSCancel;
  char line[128];
  std::snprintf(line, sizeof line, "files dragged out of the picture: %s (0x%08lx)",
                r == ole::kDragDropSDrop && effect != 0 ? "dropped here, pulled now" : "not dropped",
                static_cast<unsigned long>(static_cast<uint32_t>(r)));
  view_log(line);
}

bool view_drag_out_post(ViewerEngine* v, const TransferOffer& offer) {
  if (!v->window) return false;
  return window_post_drag_out(*v->window, std::make_unique<clip::ClipOwnedOffer>(offer));
}

}  // namespace kvx::viewer
