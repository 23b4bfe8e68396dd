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
  if (box.x1 <= box.x0 || box.y1 <= box.y0 || longest == 0 || longest > kAgentRegionSideMax) return std::nullopt;
  auto c = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); };
  const AgentRegion r{c(box.x0), c(box.y0), c(box.x1), c(box.y1)};
  auto t = with_engine([&](Engine& e) { return agent_host_region_thumbnail(e, session, r, longest); });
  if (!t || !*t) return std::nullopt;
  AgentThumb& th = **t;
  return agent::RegionThumbnail{
      agent::Thumbnail{std::move(th.luma), static_cast<uint32_t>(th.width), static_cast<uint32_t>(th.height)},
      static_cast<uint32_t>(th.frame_width), static_cast<uint32_t>(th.frame_height)};
}

std::optional<uint64_t> EngineAgentHost::frame_counters(const std::string& session) {
  auto n = with_engine([&](Engine& e) { return agent_host_frame_counters(e, session); });
  return n ? *n : std::nullopt;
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
  auto r = with_engine([&](Engine& en) { return agent_host_send_input(en, session, ev); });
  // 0 queued, 1 not now (no room, or the connection is not up yet), 2 view-only, 3 no such view.
  switch (r.value_or(3)) {
    case 0: return agent::InputAnswer::accepted;
    case 1: return agent::InputAnswer::queue_full;
    case 2: return agent::InputAnswer::refused;
    default: return agent::InputAnswer::no_view;
  }
}

std::optional<uint32_t> EngineAgentHost::last_frame(const std::string& session) {
  auto n = with_engine([&](Engine& e) { return agent_host_last_frame(e, session); });
  return n ? *n : std::nullopt;
}

std::optional<uint32_t> EngineAgentHost::frame_mark(const std::string& session) {
  auto n = with_engine([&](Engine& e) { return agent_host_frame_mark(e, session); });
  return n ? *n : std::nullopt;
}

void EngineAgentHost::wake_view(const std::string& session) {
  with_engine([&](Engine& e) {
    agent_host_wake_view(e, session);
    return true;
  });
}

std::optional<agent::RemoteClipboardState> EngineAgentHost::view_status(const std::string& session) {
  auto st = with_engine([&](Engine& e) { return agent_host_view_status(e, session); });
  if (!st || !*st) return std::nullopt;
  AgentViewStatus& v = **st;
  agent::RemoteClipboardState s;
  s.text = std::move(v.text);
  s.sequence = v.sequence;
  s.offer = v.number;
  s.fresh = !v.paused;
  s.kind = v.kind;
  return s;
}

bool EngineAgentHost::send_request(const std::string& session, const std::string& text) {
  return with_engine([&](Engine& e) { return agent_host_send_request(e, session, text); }).value_or(false);
}

std::optional<uint32_t> EngineAgentHost::offer_files(const std::string& session, const std::vector<std::string>& paths,
                                                     bool picture, std::optional<std::pair<int32_t, int32_t>> at) {
  // A path the engine could not name whole is refused with the whole offer, never dropped from it.
  if (paths.empty() ||
      std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.find('\0') != std::string::npos; }))
    return std::nullopt;
  const std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  std::optional<AgentDropPoint> drop;
  if (at) drop = AgentDropPoint{at->first, at->second};
  auto offer = with_engine([&](Engine& e) { return agent_host_offer_files(e, session, files, picture ? 1 : 0, drop); });
  return offer ? *offer : std::nullopt;
}

void EngineAgentHost::cancel_offer(const std::string& session, uint32_t offer) {
  with_engine([&](Engine& e) {
    agent_host_cancel_offer(e, session, offer);
    return true;
  });
}

std::optional<uint32_t> EngineAgentHost::save_files(const std::string& session, uint32_t offer,
                                                    const std::filesystem::path& folder) {
  auto job = with_engine([&](Engine& e) { return agent_host_save_files(e, session, offer, folder); });
  return job ? *job : std::nullopt;
}

void EngineAgentHost::cancel_save(const std::string& session, uint32_t save) {
  if (save > uint32_t(INT32_MAX)) return;
  with_engine([&](Engine& e) {
    agent_host_cancel_save(e, session, save);
    return true;
  });
}

std::optional<agent::ScaledPicture> EngineAgentHost::rescale_picture(std::span<const uint8_t> picture,
                                                                     uint32_t max_side, uint8_t quality) {
  auto shot = agent_host_rescale_picture(picture, max_side, quality);
  if (!shot || shot->picture_width <= 0 || shot->picture_height <= 0) return std::nullopt;
  return agent::ScaledPicture{std::move(shot->bytes), uint32_t(shot->picture_width), uint32_t(shot->picture_height)};
}

}  // namespace quil::desktop
