#include "agent_host.h"

#include <algorithm>
#include <cstring>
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

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The engine's places for an offer: its clipboard, or dropped at a point of the picture.
constexpr int32_t kOfferToClipboard = 1;
constexpr int32_t kOfferDropped = 2;

}  // namespace

std::optional<agent::RemoteClipboardState> EngineAgentHost::view_status(const std::string& session) {
  auto st = on_view(session, [](ViewerEngine* v) -> agent::RemoteClipboardState {
    ViewStatus raw{};
    std::vector<char> buf(64 * 1024);
    uint64_t n = ::view_status(v, &raw, buf.data(), buf.size());
    if (n >= buf.size()) {
      // A long text: once more with room for all of it (it may have changed meanwhile; the copy is whole).
      buf.resize(size_t(std::min<uint64_t>(n, 64u << 20)) + 1);
      n = ::view_status(v, &raw, buf.data(), buf.size());
    }
    agent::RemoteClipboardState s;
    s.text.assign(buf.data(), std::min<size_t>(std::strlen(buf.data()), buf.size()));
    s.sequence = raw.serial;
    s.offer = raw.offer;
    s.fresh = raw.strong != 0;
    s.kind = raw.code <= 3 ? uint8_t(raw.code) : 0;
    return s;
  });
  return st;
}

bool EngineAgentHost::send_request(const std::string& session, const std::string& text) {
  if (has_nul(text)) return false;
  return on_view(session, [&](ViewerEngine* v) { return view_send_text(v, text.c_str()) == 0; }).value_or(false);
}

std::optional<uint32_t> EngineAgentHost::offer_files(const std::string& session, const std::vector<std::string>& paths,
                                                     bool picture, std::optional<std::pair<int32_t, int32_t>> at) {
  if (paths.empty() || std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return has_nul(p); }))
    return std::nullopt;
  std::vector<const char*> raw;
  for (const auto& p : paths) raw.push_back(p.c_str());
  auto offer = on_view(session, [&](ViewerEngine* v) {
    return view_offer_files(v, raw.data(), int32_t(raw.size()), picture ? 1 : 0,
                            at ? kOfferDropped : kOfferToClipboard, at ? at->first : 0, at ? at->second : 0);
  });
  if (!offer || *offer == 0) return std::nullopt;
  return *offer;
}

void EngineAgentHost::cancel_offer(const std::string& session, uint32_t offer) {
  on_view(session, [&](ViewerEngine* v) {
    ep_fx_cancel_offer(view_endpoint(v), offer);
    return true;
  });
}

std::optional<uint32_t> EngineAgentHost::save_files(const std::string& session, uint32_t offer,
                                                    const std::filesystem::path& folder) {
  if (has_nul(folder.native())) return std::nullopt;
  // Offer numbers use all 32 bits; the engine's signed argument carries them unchanged.
  auto job = on_view(session, [&](ViewerEngine* v) {
    return view_save_offer(v, static_cast<int32_t>(offer), folder.c_str());
  });
  if (!job || *job < 0) return std::nullopt;
  return uint32_t(*job);
}

void EngineAgentHost::cancel_save(const std::string& session, uint32_t save) {
  if (save > uint32_t(INT32_MAX)) return;
  on_view(session, [&](ViewerEngine* v) {
    view_cancel_save(v, int32_t(save));
    return true;
  });
}

std::optional<agent::ScaledPicture> EngineAgentHost::rescale_picture(std::span<const uint8_t> picture,
                                                                     uint32_t max_side, uint8_t quality) {
  std::vector<uint8_t> buf(kPictureRoom);
  int32_t w = 0, h = 0;
  const uint64_t n = view_rescale_picture(picture.data(), picture.size(), side(max_side), quality, buf.data(),
                                          buf.size(), &w, &h);
  if (n == 0 || n > buf.size() || w <= 0 || h <= 0) return std::nullopt;
  buf.resize(n);
  return agent::ScaledPicture{std::move(buf), uint32_t(w), uint32_t(h)};
}

}  // namespace quil::desktop
