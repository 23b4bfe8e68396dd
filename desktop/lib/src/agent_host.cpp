#include "agent_host.h"

#include <algorithm>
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

}  // namespace quil::desktop
