#include "agent_ops.h"

#include <algorithm>
#include <limits>

#include "quil/base/json/lossy.h"
#include "quil/agent/recognition.h"
#include "quil/desktop/engine/views.h"

namespace quil::desktop {

namespace {

// `f(native view)` with the views lock held; none when the label names no view.
template <class F>
auto on_view(Engine& e, std::string_view label, F&& f) -> std::optional<decltype(f(std::declval<NativeView&>()))> {
  using R = decltype(f(std::declval<NativeView&>()));
  return e.views.with([&](auto& live) -> std::optional<R> {
    auto it = live.find(label);
    if (it == live.end() || !it->second || !it->second->view) return std::nullopt;
    return f(*it->second);
  });
}

int32_t clamp32(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); }

bool has_nul(std::string_view t) { return t.find('\0') != std::string_view::npos; }

std::string_view media_of(uint8_t quality) { return quality == 0 ? "image/png" : "image/jpeg"; }

}  // namespace

std::optional<AgentShot> agent_host_screenshot(Engine& e, std::string_view label, std::optional<AgentRegion> region,
                                               uint32_t max_side, bool upscale, uint8_t quality) {
  int64_t x = 0, y = 0, w = 0, h = 0;
  if (region) {
    x = region->x0;
    y = region->y0;
    w = int64_t(region->x1) - region->x0;
    h = int64_t(region->y1) - region->y0;
    if (w < 0 || h < 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  }
  auto shot = on_view(e, label, [&](NativeView& n) -> std::optional<AgentShot> {
    std::vector<uint8_t> buf(kAgentPictureRoom);
    FrameCopyInfo info{};
    const uint64_t got = view_capture_region(n.view, int32_t(x), int32_t(y), int32_t(w), int32_t(h), clamp32(max_side),
                                             upscale ? 1 : 0, quality, buf.data(), buf.size(), &info);
    if (got == 0) return std::nullopt;
    buf.resize(std::min<uint64_t>(got, kAgentPictureRoom));
    return AgentShot{std::move(buf), media_of(quality), info.serial, info.frame_width, info.frame_height,
                     info.output_width, info.output_height};
  });
  return shot ? std::move(*shot) : std::nullopt;
}

std::optional<AgentThumb> agent_host_frame_thumbnail(Engine& e, std::string_view label, uint32_t side) {
  const uint64_t room = uint64_t(uint32_t(side * side));  // the square computed in 32 bits
  auto thumb = on_view(e, label, [&](NativeView& n) -> std::optional<AgentThumb> {
    std::vector<uint8_t> buf(room);
    int32_t w = 0, h = 0;
    const uint64_t got = view_frame_thumbnail(n.view, clamp32(side), buf.data(), buf.size(), &w, &h);
    if (got == 0) return std::nullopt;
    buf.resize(std::min(got, room));
    return AgentThumb{std::move(buf), w, h, 0, 0};
  });
  return thumb ? std::move(*thumb) : std::nullopt;
}

std::optional<AgentThumb> agent_host_region_thumbnail(Engine& e, std::string_view label, AgentRegion r, uint32_t side) {
  const int64_t w = int64_t(r.x1) - r.x0, h = int64_t(r.y1) - r.y0;
  if (w > INT32_MAX || w < INT32_MIN || h > INT32_MAX || h < INT32_MIN) return std::nullopt;
  if (side < 1 || side > kAgentRegionSideMax || r.x0 < 0 || r.y0 < 0 || w <= 0 || h <= 0) return std::nullopt;
  const uint64_t room = uint64_t(side) * side;
  auto thumb = on_view(e, label, [&](NativeView& n) -> std::optional<AgentThumb> {
    std::vector<uint8_t> buf(room);
    FrameCopyInfo info{};
    const uint64_t got = view_region_thumbnail(n.view, r.x0, r.y0, int32_t(w), int32_t(h), int32_t(side), buf.data(),
                                               buf.size(), &info);
    if (info.output_width < 1 || info.output_height < 1 || info.frame_width < 1 || info.frame_height < 1)
      return std::nullopt;
    if (got != uint64_t(info.output_width) * uint64_t(info.output_height) || got > room) return std::nullopt;
    buf.resize(got);
    return AgentThumb{std::move(buf), info.output_width, info.output_height, info.frame_width, info.frame_height};
  });
  return thumb ? std::move(*thumb) : std::nullopt;
}

std::optional<uint64_t> agent_host_frame_counters(Engine& e, std::string_view label) {
  return on_view(e, label, [](NativeView& n) { return view_frame_counters(n.view, nullptr); });
}

uint8_t agent_host_send_input(Engine& e, std::string_view label, const InputEvent& event) {
  auto r = on_view(e, label, [&](NativeView& n) { return view_send_input(n.view, &event); });
  if (!r) return 3;
  if (*r == 1) return 0;
  if (*r == -1) return 2;
  return 1;
}

std::optional<uint32_t> agent_host_last_frame(Engine& e, std::string_view label) {
  return on_view(e, label, [](NativeView& n) { return view_last_frame(n.view); });
}

std::optional<uint32_t> agent_host_frame_mark(Engine& e, std::string_view label) {
  return on_view(e, label, [](NativeView& n) { return view_frame_mark(n.view); });
}

void agent_host_send_control(Engine& e, std::string_view label, std::string_view name, std::string_view value) {
  if (has_nul(name) || has_nul(value)) return;
  std::string shown;
  if (name == "agent" && !value.empty()) shown = agent::client_display_name(std::string(value));
  if (has_nul(shown)) shown.clear();
  const std::string n(name), v(value);
  on_view(e, label, [&](NativeView& view) {
    view_send_control(view.view, n.c_str(), v.c_str());
    if (!shown.empty()) view_set_agent_name(view.view, shown.c_str());
    return true;
  });
}

void agent_host_wake_view(Engine& e, std::string_view label) {
  on_view(e, label, [](NativeView& n) {
    view_wake(n.view);
    return true;
  });
}

void agent_host_set_agent_marks(Engine& e, std::string_view label, bool shown, bool active) {
  on_view(e, label, [&](NativeView& n) {
    view_set_agent_marks(n.view, shown ? 1 : 0, active ? 1 : 0);
    return true;
  });
}

void agent_host_set_view_state(Engine& e, std::string_view label, uint8_t state) {
  // The view's live lane hears of a change at once; setting its flag never waits, and doing it under the
  // views lock keeps two changes in the order they were stored.
  e.views.with([&](auto& live) {
    auto it = live.find(label);
    if (it == live.end() || !it->second || !it->second->context) return;
    ViewContext& c = *it->second->context;
    if (c.lane_flag.exchange(state) == state) return;
    std::lock_guard l(c.close_signal_lock);
    if (c.lane_agent) c.lane_agent(state != 0);
  });
}

std::optional<AgentViewStatus> agent_host_view_status(Engine& e, std::string_view label) {
  return on_view(e, label, [](NativeView& n) {
    std::vector<char> buf(kAgentStatusRoom);
    ViewStatus st{};
    uint64_t len = view_status(n.view, &st, buf.data(), buf.size());
    if (len >= kAgentStatusRoom) {
      buf.assign(len + 1, 0);
      len = view_status(n.view, &st, buf.data(), buf.size());
    }
    AgentViewStatus out;
    out.text = json::lossy_utf8(std::string_view(buf.data(), std::min<uint64_t>(len, buf.size())));
    out.sequence = st.serial;
    out.number = st.offer;
    out.paused = st.strong == 0;
    out.kind = st.code > 3 ? 0 : static_cast<uint8_t>(st.code);
    return out;
  });
}

bool agent_host_send_request(Engine& e, std::string_view label, std::string_view request) {
  if (has_nul(request)) return false;
  const std::string text(request);
  return on_view(e, label, [&](NativeView& n) { return view_send_text(n.view, text.c_str()) == 0; }).value_or(false);
}

bool agent_host_busy(Engine& e, std::string_view label) {
  return on_view(e, label, [](NativeView& n) { return sess_blob_busy(view_endpoint(n.view)) != 0; }).value_or(false);
}

std::optional<std::string> agent_host_peer_text(Engine& e, std::string_view label) {
  auto text = on_view(e, label, [](NativeView& n) -> std::optional<std::string> {
    char buf[64] = {};
    if (view_peer_text(n.view, buf, sizeof buf) != 0) return std::nullopt;
    return json::lossy_utf8(std::string_view(buf, strnlen(buf, sizeof buf)));
  });
  return text ? std::move(*text) : std::nullopt;
}

std::optional<uint32_t> agent_host_offer_files(Engine& e, std::string_view label,
                                               const std::vector<std::filesystem::path>& paths, uint8_t picture,
                                               std::optional<AgentDropPoint> drop) {
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    std::string t = json::lossy_utf8(p.native());
    if (!has_nul(t)) texts.push_back(std::move(t));
  }
  std::vector<const char*> ptrs;
  for (const auto& t : texts) ptrs.push_back(t.c_str());
  const int32_t mode = drop ? 2 : 1;
  auto id = on_view(e, label, [&](NativeView& n) {
    return view_offer_files(n.view, ptrs.data(), static_cast<int32_t>(ptrs.size()), picture, mode,
                            drop ? drop->x : 0, drop ? drop->y : 0);
  });
  if (!id || *id == 0) return std::nullopt;
  return *id;
}

std::optional<uint32_t> agent_host_save_files(Engine& e, std::string_view label, uint32_t offer,
                                              const std::filesystem::path& folder) {
  const std::string text = json::lossy_utf8(folder.native());
  if (has_nul(text)) return std::nullopt;
  auto r = on_view(e, label, [&](NativeView& n) { return view_save_offer(n.view, static_cast<int32_t>(offer), text.c_str()); });
  if (!r || *r <= 0) return std::nullopt;
  return static_cast<uint32_t>(*r);
}

void agent_host_cancel_offer(Engine& e, std::string_view label, uint32_t offer) {
  on_view(e, label, [&](NativeView& n) {
    ep_fx_cancel_offer(view_endpoint(n.view), offer);
    return true;
  });
}

void agent_host_cancel_save(Engine& e, std::string_view label, uint32_t save) {
  on_view(e, label, [&](NativeView& n) {
    view_cancel_save(n.view, static_cast<int32_t>(save));
    return true;
  });
}

std::optional<AgentShot> agent_host_rescale_picture(std::span<const uint8_t> picture, uint32_t max_side,
                                                    uint8_t quality) {
  std::vector<uint8_t> buf(kAgentPictureRoom);
  int32_t w = 0, h = 0;
  const uint64_t got =
      view_rescale_picture(picture.data(), picture.size(), clamp32(max_side), quality, buf.data(), buf.size(), &w, &h);
  if (got == 0) return std::nullopt;
  buf.resize(std::min<uint64_t>(got, kAgentPictureRoom));
  return AgentShot{std::move(buf), "image/jpeg", 0, 0, 0, w, h};
}

}  // namespace quil::desktop
