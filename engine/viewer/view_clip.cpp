#include "view_clip.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clip_loop.h"
#include "viewer_internal.h"

namespace kvx::viewer {
namespace {

constexpr int kReadMs = 300;
constexpr size_t kMaxText = 1'048'576;  // texts of 1 MiB or more are not sent

std::once_flag g_start;
kvx::clip::ClipLoop* g_loop = nullptr;  // lives as long as the process
std::mutex g_send_lock;                 // before the view-table lock
// The last text from each view's host, by view id; under the view-table lock.
std::map<uint32_t, std::string> g_kept;

ViewerEngine* find_view(uint32_t id) {
  for (int i = 0; i < kViewTableSlots; ++i) {
    ViewerEngine* v = view_table_slot(i);
    if (v && v->view_id == id) return v;
  }
  return nullptr;
}

void put_host_text(quil::clip::X11Clipboard& cb, uint32_t id, const std::string& text) {
  std::lock_guard<std::mutex> l(view_table_lock());
  ViewerEngine* v = find_view(id);
  if (!v || !v->clipboard_wanted.load() || v->agent_active.load()) return;
  cb.set_text(text);
  // Kept whether or not the clipboard took it.
  g_kept[id] = text;
}

void send_change(quil::clip::X11Clipboard& cb) {
  // Copies marked for password managers stay on this computer.
  if (kvx::clip::clip_marked_secret(cb, kReadMs)) return;
  const auto text = cb.read_text(kReadMs);
  std::lock_guard<std::mutex> sending(g_send_lock);
  std::vector<Endpoint*> to;
  {
    std::lock_guard<std::mutex> l(view_table_lock());
    for (int i = 0; i < kViewTableSlots; ++i) {
      ViewerEngine* v = view_table_slot(i);
      if (!v || !v->endpoint || !v->session_up.load() || !v->clipboard_wanted.load() ||
          !v->host_clipboard_on.load() || v->agent_active.load())
        continue;
      auto kept = g_kept.find(v->view_id);
      if (text && kept != g_kept.end() && kept->second == *text) continue;  // it came from that host
      to.push_back(v->endpoint);
    }
  }
  // Copied files are announced by the clipboard's offer part; until that exists every copy goes as text.
  if (!text || text->size() >= kMaxText) return;
  for (Endpoint* ep : to) sess_send_text_blob(ep, text->c_str());
}

}  // namespace

void view_clipboard_start() {
  std::call_once(g_start, [] {
    g_loop = new kvx::clip::ClipLoop();
    kvx::clip::ClipLoop::Handlers h;
    h.on_change = [](quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c) {
      if (!c.none) send_change(cb);
    };
    if (!g_loop->start("", std::move(h), -1)) log_print_wrap("clip", "no clipboard thread: the clipboard stays this computer's");
  });
}

void view_clip_post_text(ViewerEngine* v, const char* text) {
  if (!g_loop || !text) return;
  g_loop->post([id = v->view_id, t = std::string(text)](quil::clip::X11Clipboard& cb) { put_host_text(cb, id, t); });
}

void view_clip_forget(ViewerEngine* v) {
  std::lock_guard<std::mutex> sending(g_send_lock);
  std::lock_guard<std::mutex> l(view_table_lock());
  g_kept.erase(v->view_id);
}

}  // namespace kvx::viewer
