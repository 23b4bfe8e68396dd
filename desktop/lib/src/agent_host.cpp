#include "agent_host.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <korvex/viewer.h>

#include "quil/agent/recognition.h"
#include "quil/desktop/engine/views.h"

namespace quil::desktop {

namespace {

// The largest encoded picture the agent side takes.
constexpr uint64_t kPictureRoom = 16u << 20;

int32_t side(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); }

}  // namespace

template <class F>
auto EngineAgentHost::on_view(const std::string& session, F&& f)
    -> std::optional<decltype(f(std::declval<ViewerEngine*>()))> {
  using R = decltype(f(std::declval<ViewerEngine*>()));
  std::shared_lock lock(engine_m_);
  if (!engine_) return std::nullopt;
  return engine_->views.with([&](auto& live) -> std::optional<R> {
    auto it = live.find(session);
    if (it == live.end() || !it->second || !it->second->view) return std::nullopt;
    return f(it->second->view);
  });
}

void EngineAgentHost::release() {
  std::unique_lock lock(engine_m_);
  engine_ = nullptr;
}

void EngineAgentHost::send_control(const std::string& session, const std::string& name, const std::string& value) {
  // A text with a NUL cannot cross to the native side: nothing is sent.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return;
  // The view names the agent over its picture by the client's display name.
  std::string shown;
  if (name == "agent" && !value.empty()) shown = agent::client_display_name(value);
  if (shown.find('\0') != std::string::npos) shown.clear();
  on_view(session, [&](ViewerEngine* v) {
    view_send_control(v, name.c_str(), value.c_str());
    if (!shown.empty()) view_set_agent_name(v, shown.c_str());
    return true;
  });
}

void EngineAgentHost::set_agent_marks(const std::string& session, bool shown, bool working) {
  on_view(session, [&](ViewerEngine* v) {
    view_set_agent_marks(v, shown ? 1 : 0, working ? 1 : 0);
    return true;
  });
}

void EngineAgentHost::set_view_state(const std::string&, uint8_t) {
  // The byte belongs to the view's live lane, which the engine's views do not carry yet; until
  // they do, whether the agent may act shows through the marks (set_agent_marks) alone.
}

std::optional<agent::Picture> EngineAgentHost::screenshot(const std::string& session,
                                                          std::optional<agent::Region> region, uint32_t longest,
                                                          bool flag, uint8_t quality) {
  auto shot = on_view(session, [&](ViewerEngine* v) -> std::optional<agent::Picture> {
    std::vector<uint8_t> buf(kPictureRoom);
    FrameCopyInfo info{};
    int32_t x = 0, y = 0, w = 0, h = 0;  // w, h 0: the whole frame
    if (region) {
      x = side(region->x0);
      y = side(region->y0);
      w = side(region->x1 > region->x0 ? region->x1 - region->x0 : 0);
      h = side(region->y1 > region->y0 ? region->y1 - region->y0 : 0);
      if (w == 0 || h == 0) return std::nullopt;
    }
    const uint64_t n = view_capture_region(v, x, y, w, h, side(longest), flag ? 1 : 0, quality, buf.data(),
                                           buf.size(), &info);
    if (n == 0 || n > buf.size() || info.frame_width <= 0 || info.output_width <= 0) return std::nullopt;
    buf.resize(n);
    agent::Picture p;
    p.bytes = std::move(buf);
    p.mime = quality == 0 ? "image/png" : "image/jpeg";
    p.frame_w = static_cast<uint32_t>(info.frame_width);
    p.frame_h = static_cast<uint32_t>(info.frame_height);
    p.picture_w = static_cast<uint32_t>(info.output_width);
    p.picture_h = static_cast<uint32_t>(info.output_height);
    return p;
  });
  return shot ? std::move(*shot) : std::nullopt;
}

std::optional<agent::Thumbnail> EngineAgentHost::frame_thumbnail(const std::string& session, uint32_t longest) {
  auto thumb = on_view(session, [&](ViewerEngine* v) -> std::optional<agent::Thumbnail> {
    if (longest == 0) return std::nullopt;
    // The viewer never enlarges: past 4096 the buffer would only grow (16 MiB at most here).
    const uint32_t s = std::min<uint32_t>(longest, 4096);
    std::vector<uint8_t> buf(size_t(s) * s);
    int32_t w = 0, h = 0;
    const uint64_t n = view_frame_thumbnail(v, side(s), buf.data(), buf.size(), &w, &h);
    if (n == 0 || n > buf.size() || w <= 0 || h <= 0) return std::nullopt;
    buf.resize(n);
    return agent::Thumbnail{std::move(buf), static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  });
  return thumb ? std::move(*thumb) : std::nullopt;
}

bool EngineAgentHost::busy(const std::string& session) {
  return on_view(session, [](ViewerEngine* v) { return sess_blob_busy(view_endpoint(v)) != 0; }).value_or(false);
}

std::optional<std::string> EngineAgentHost::peer_text(const std::string& session) {
  auto text = on_view(session, [](ViewerEngine* v) -> std::optional<std::string> {
    char buf[64] = {};
    if (view_peer_text(v, buf, sizeof buf) != 0) return std::nullopt;
    return std::string(buf);
  });
  return text ? std::move(*text) : std::nullopt;
}

std::optional<agent::RegionThumbnail> EngineAgentHost::region_thumbnail(const std::string& session, agent::Region box,
                                                                        uint32_t longest) {
  if (box.x1 <= box.x0 || box.y1 <= box.y0 || longest == 0 || longest > 2560) return std::nullopt;
  auto thumb = on_view(session, [&](ViewerEngine* v) -> std::optional<agent::RegionThumbnail> {
    const uint64_t room = uint64_t(std::min(box.x1 - box.x0, longest)) * std::min(box.y1 - box.y0, longest);
    std::vector<uint8_t> buf(room);
    FrameCopyInfo info{};
    const uint64_t n = view_region_thumbnail(v, side(box.x0), side(box.y0), side(box.x1 - box.x0),
                                             side(box.y1 - box.y0), side(longest), buf.data(), buf.size(), &info);
    if (n == 0 || n > buf.size() || info.output_width <= 0 || info.output_height <= 0 ||
        uint64_t(info.output_width) * uint64_t(info.output_height) != n)
      return std::nullopt;
    buf.resize(n);
    return agent::RegionThumbnail{
        agent::Thumbnail{std::move(buf), uint32_t(info.output_width), uint32_t(info.output_height)},
        uint32_t(info.frame_width), uint32_t(info.frame_height)};
  });
  return thumb ? std::move(*thumb) : std::nullopt;
}

std::optional<uint64_t> EngineAgentHost::frame_counters(const std::string& session) {
  return on_view(session, [](ViewerEngine* v) { return view_frame_counters(v, nullptr); });
}

agent::InputAnswer EngineAgentHost::send_input(const std::string& session, const agent::InputEvent& e) {
  ::InputEvent ev{};
  ev.kind = e.kind;
  ev.x = e.x;
  ev.y = e.y;
  ev.button = int32_t(e.button);
  ev.pressed = e.down ? 1 : 0;
  ev.dx = e.dx;
  ev.dy = e.dy;
  ev.key = e.key;
  ev.character = uint32_t(e.character);
  auto r = on_view(session, [&](ViewerEngine* v) { return ::view_send_input(v, &ev); });
  if (!r) return agent::InputAnswer::no_view;
  // The view: 1 queued, 0 no room (or the connection is not up yet), -1 the view is view-only.
  if (*r > 0) return agent::InputAnswer::accepted;
  return *r < 0 ? agent::InputAnswer::refused : agent::InputAnswer::queue_full;
}

std::optional<uint32_t> EngineAgentHost::last_frame(const std::string& session) {
  return on_view(session, [](ViewerEngine* v) { return view_last_frame(v); });
}

std::optional<uint32_t> EngineAgentHost::frame_mark(const std::string& session) {
  return on_view(session, [](ViewerEngine* v) { return view_frame_mark(v); });
}

std::optional<agent::ViewStatusReading> EngineAgentHost::view_status(const std::string& session) {
  return on_view(session, [](ViewerEngine* v) {
    ViewStatus st{};
    std::vector<char> buf(64 * 1024);
    const uint64_t n = ::view_status(v, &st, buf.data(), buf.size());
    agent::ViewStatusReading r;
    r.counter = st.serial;
    r.kind = st.code;
    if (n > 0) r.text = std::string(buf.data());
    return r;
  });
}

bool EngineAgentHost::send_request(const std::string& session, const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  return on_view(session, [&](ViewerEngine* v) { return view_send_text(v, text.c_str()) == 0; }).value_or(false);
}

void EngineAgentHost::wake_view(const std::string& session) {
  on_view(session, [](ViewerEngine* v) {
    view_wake(v);
    return true;
  });
}

}  // namespace quil::desktop
