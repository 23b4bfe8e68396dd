#include "view_clip.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clip_endpoint_link.h"
#include "clip_loop.h"
#include "clip_x11_bridge.h"
#include "quil/platform/places.h"
#include "viewer_internal.h"

namespace kvx::viewer {
namespace {

constexpr int kReadMs = 1000;  // as long as the host side waits for an owner to answer
constexpr size_t kMaxText = 1'048'576;  // texts of 1 MiB or more are not sent

// A view's files and pictures on the clipboard: its endpoint link, the holder its promises pull
// through, and what was last announced to its host.
struct ViewClip {
  std::unique_ptr<kvx::clip::EndpointClipLink> link;
  kvx::clip::ClipHolder* holder = nullptr;
  kvx::clip::ClipAnnouncer announcer;
};

std::once_flag g_start;
kvx::clip::ClipLoop* g_loop = nullptr;  // lives as long as the process
std::mutex g_send_lock;                 // before the view-table lock
// The last text from each view's host, by view id; under the view-table lock.
std::map<uint32_t, std::string> g_kept;
// Each view's clipboard links, by view id; the map under the view-table lock, an entry's announcer on
// the clipboard thread under the send lock (which keeps the entry and its endpoint alive).
std::map<uint32_t, std::unique_ptr<ViewClip>> g_clips;
// The promises of the hosts' copies on this computer's X11 clipboard: the clipboard thread's alone.
kvx::clip::ClipX11Bridge* g_bridge = nullptr;

ViewerEngine* find_view(uint32_t id) {
  for (int i = 0; i < kViewTableSlots; ++i) {
    ViewerEngine* v = view_table_slot(i);
    if (v && v->view_id == id) return v;
  }
  return nullptr;
}

// Under the view-table lock: the view's clipboard links, made on first use.
ViewClip& clip_of(ViewerEngine* v) {
  auto& slot = g_clips[v->view_id];
  if (!slot) {
    slot = std::make_unique<ViewClip>();
    slot->link = std::make_unique<kvx::clip::EndpointClipLink>(v->endpoint);
    slot->holder = kvx::clip::clip_holder_new(slot->link.get());
  }
  return *slot;
}

void put_host_text(quil::clip::X11Clipboard& cb, uint32_t id, const std::string& text) {
  std::lock_guard<std::mutex> l(view_table_lock());
  ViewerEngine* v = find_view(id);
  if (!v || !v->clipboard_wanted.load() || v->agent_active.load()) return;
  cb.set_text(text);
  // Kept whether or not the clipboard took it.
  g_kept[id] = text;
}

void put_host_offer(quil::clip::X11Clipboard& cb, uint32_t id, kvx::clip::ClipOwnedOffer& offer) {
  kvx::clip::ClipHolder* holder = nullptr;
  {
    std::lock_guard<std::mutex> l(view_table_lock());
    ViewerEngine* v = find_view(id);
    if (!v || !v->endpoint || !v->clipboard_wanted.load() || v->agent_active.load()) return;
    holder = clip_of(v).holder;
    if (!holder) return;
    // Held across the put: the view may leave meanwhile (its holder is then cleared, not freed).
    kvx::clip::clip_holder_ref(holder);
  }
  g_bridge->put(cb, holder, offer.view());
  kvx::clip::clip_holder_release(holder);
}

// Our own promise is on the clipboard: nothing goes back to any host.
void send_change(quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c) {
  const bool ours = c.ours;
  if ((ours || cb.owned_by_us()) && cb.promising()) return;
  // Copies marked for password managers stay on this computer.
  if (kvx::clip::clip_marked_secret(cb, kReadMs)) return;
  const auto text = cb.read_text(kReadMs);
  kvx::clip::ClipCopied copied;
  if (!ours && !cb.owned_by_us()) copied = kvx::clip::clip_read_copied(cb, kReadMs);
  if (text) copied.text = *text;
  // The owner changed again before or while we read: its own notice sends what we read, once.
  if (cb.superseded(c)) return;
  std::lock_guard<std::mutex> sending(g_send_lock);
  std::vector<std::pair<Endpoint*, ViewClip*>> to;
  {
    std::lock_guard<std::mutex> l(view_table_lock());
    for (int i = 0; i < kViewTableSlots; ++i) {
      ViewerEngine* v = view_table_slot(i);
      if (!v || !v->endpoint || !v->session_up.load() || !v->clipboard_wanted.load() ||
          !v->host_clipboard_on.load() || v->agent_active.load())
        continue;
      auto kept = g_kept.find(v->view_id);
      if (text && kept != g_kept.end() && kept->second == *text) continue;  // it came from that host
      to.emplace_back(v->endpoint, &clip_of(v));
    }
  }
  for (auto& [ep, clip] : to) {
    // Files and pictures go as an offer with the text in it; else the text alone.
    if (kvx::clip::clip_announce_copied_files(clip->announcer, *clip->link, copied, nullptr, nullptr) == 1) continue;
    if (text && text->size() < kMaxText) sess_send_text_blob(ep, text->c_str());
  }
}

// The clipboard thread: the promise made through this holder goes, then the holder reference.
void revoke_on_thread(quil::clip::X11Clipboard& cb, kvx::clip::ClipHolder* holder) {
  g_bridge->revoke(cb, holder);
  kvx::clip::clip_holder_release(holder);
}

}  // namespace

void view_clipboard_start() {
  std::call_once(g_start, [] {
    g_loop = new kvx::clip::ClipLoop();
    g_bridge = new kvx::clip::ClipX11Bridge(
        kvx::clip::ClipX11Options{quil::places::user_temp_dir() / kvx::clip::kClipPasteFolder});
    kvx::clip::ClipLoop::Handlers h;
    h.on_change = [](quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c) {
      if (!c.none) send_change(cb, c);
    };
    if (!g_loop->start("", std::move(h), -1)) log_print_wrap("clip", "no clipboard thread: the clipboard stays this computer's");
  });
}

void view_clip_post_text(ViewerEngine* v, const char* text) {
  if (!g_loop || !text) return;
  g_loop->post([id = v->view_id, t = std::string(text)](quil::clip::X11Clipboard& cb) { put_host_text(cb, id, t); });
}

bool view_clip_post_offer(ViewerEngine* v, const TransferOffer* offer) {
  if (!g_loop || !offer) return false;
  auto owned = std::make_shared<kvx::clip::ClipOwnedOffer>(*offer);
  return g_loop->post([id = v->view_id, owned](quil::clip::X11Clipboard& cb) { put_host_offer(cb, id, *owned); });
}

void view_clip_post_revoke(ViewerEngine* v) {
  if (!g_loop) return;
  kvx::clip::ClipHolder* holder = nullptr;
  {
    std::lock_guard<std::mutex> l(view_table_lock());
    auto it = g_clips.find(v->view_id);
    if (it == g_clips.end() || !it->second->holder) return;
    holder = it->second->holder;
    kvx::clip::clip_holder_ref(holder);
  }
  if (!g_loop->post([holder](quil::clip::X11Clipboard& cb) { revoke_on_thread(cb, holder); }))
    kvx::clip::clip_holder_release(holder);
}

void view_clip_forget(ViewerEngine* v) {
  std::unique_ptr<ViewClip> clip;
  {
    std::lock_guard<std::mutex> sending(g_send_lock);
    std::lock_guard<std::mutex> l(view_table_lock());
    g_kept.erase(v->view_id);
    auto it = g_clips.find(v->view_id);
    if (it != g_clips.end()) {
      clip = std::move(it->second);
      g_clips.erase(it);
    }
  }
  if (!clip || !clip->holder) return;
  // No promise reaches the endpoint after this; its promise goes on the clipboard thread.
  kvx::clip::clip_holder_clear(clip->holder);
  kvx::clip::clip_holder_wait_idle(clip->holder);
  kvx::clip::ClipHolder* holder = clip->holder;
  if (!g_loop || !g_loop->post([holder](quil::clip::X11Clipboard& cb) { revoke_on_thread(cb, holder); }))
    kvx::clip::clip_holder_release(holder);
}

}  // namespace kvx::viewer
