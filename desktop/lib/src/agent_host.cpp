#include "agent_host.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "agent_ops.h"

namespace quil::desktop {

template <class F>
auto EngineAgentHost::with_engine(F&& f) -> std::optional<decltype(f(std::declval<Engine&>()))> {
  std::shared_lock lock(engine_m_);
  if (!engine_) return std::nullopt;
  return f(*engine_);
}

void EngineAgentHost::release() {
  std::unique_lock lock(engine_m_);
  engine_ = nullptr;
}

void EngineAgentHost::send_control(const std::string& session, const std::string& name, const std::string& value) {
  with_engine([&](Engine& e) {
    agent_host_send_control(e, session, name, value);
    return true;
  });
}

void EngineAgentHost::set_agent_marks(const std::string& session, bool shown, bool working) {
  with_engine([&](Engine& e) {
    agent_host_set_agent_marks(e, session, shown, working);
    return true;
  });
}

void EngineAgentHost::set_view_state(const std::string& session, uint8_t state) {
  with_engine([&](Engine& e) {
    agent_host_set_view_state(e, session, state);
    return true;
  });
}

std::optional<agent::Picture> EngineAgentHost::screenshot(const std::string& session,
                                                          std::optional<agent::Region> region, uint32_t longest,
                                                          bool flag, uint8_t quality) {
  std::optional<AgentRegion> r;
  if (region) {
    auto c = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); };
    r = AgentRegion{c(region->x0), c(region->y0), c(region->x1), c(region->y1)};
    // An empty or inverted region is no picture (no region at all means the whole frame).
    if (r->x1 <= r->x0 || r->y1 <= r->y0) return std::nullopt;
  }
  auto shot = with_engine([&](Engine& e) { return agent_host_screenshot(e, session, r, longest, flag, quality); });
  if (!shot || !*shot || (*shot)->frame_width <= 0 || (*shot)->picture_width <= 0) return std::nullopt;
  AgentShot& s = **shot;
  agent::Picture p;
  p.bytes = std::move(s.bytes);
  p.mime = std::string(s.media_type);
  p.frame_w = static_cast<uint32_t>(s.frame_width);
  p.frame_h = static_cast<uint32_t>(s.frame_height);
  p.picture_w = static_cast<uint32_t>(s.picture_width);
  p.picture_h = static_cast<uint32_t>(s.picture_height);
  return p;
}

std::optional<agent::Thumbnail> EngineAgentHost::frame_thumbnail(const std::string& session, uint32_t longest) {
  // The viewer never enlarges: past 4096 the buffer would only grow (16 MiB at most here).
  const uint32_t side = std::min<uint32_t>(longest, 4096);
  auto t = with_engine([&](Engine& e) { return agent_host_frame_thumbnail(e, session, side); });
  if (!t || !*t || (*t)->width <= 0 || (*t)->height <= 0) return std::nullopt;
  AgentThumb& th = **t;
  return agent::Thumbnail{std::move(th.luma), static_cast<uint32_t>(th.width), static_cast<uint32_t>(th.height)};
}

bool EngineAgentHost::busy(const std::string& session) {
  return with_engine([&](Engine& e) { return agent_host_busy(e, session); }).value_or(false);
}

std::optional<std::string> EngineAgentHost::peer_text(const std::string& session) {
  auto t = with_engine([&](Engine& e) { return agent_host_peer_text(e, session); });
  return t ? std::move(*t) : std::nullopt;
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

void EngineAgentHost::wake_view(const std::string& session) {
  on_view(session, [](ViewerEngine* v) {
    view_wake(v);
    return true;
  });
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
