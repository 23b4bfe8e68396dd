#pragma once
// The agent side's operations on open views, each naming its view by label (the view id of the
// views table). Each looks the view up and makes its one native call with the "views" lock held, so
// a view is never stopped under one; a label that names no view gives the operation's missing result
// (none, false, outcome 3, or no effect). Picture operations wait at most about a second for a frame.
//
//   auto shot = agent_host_screenshot(engine, id, std::nullopt, 1366, false, 80);   // JPEG
//   agent_host_send_control(engine, id, "agent", "claude-code");
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/viewer.h>

#include "quil/desktop/engine/native.h"

namespace quil::desktop {

inline constexpr uint64_t kAgentPictureRoom = 16u << 20;  // 16 MiB
inline constexpr uint32_t kAgentRegionSideMax = 2560;
inline constexpr uint64_t kAgentStatusRoom = 65536;

// A rectangle of the remote frame by its corners, in frame pixels.
struct AgentRegion {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct AgentShot {
  std::vector<uint8_t> bytes;
  std::string_view media_type;  // "image/png" or "image/jpeg"
  uint64_t presentation = 0;
  int32_t frame_width = 0, frame_height = 0;
  int32_t picture_width = 0, picture_height = 0;
};
struct AgentThumb {
  std::vector<uint8_t> luma;  // width x height bytes
  int32_t width = 0, height = 0;
  int32_t frame_width = 0, frame_height = 0;  // the region variant only
};
struct AgentViewStatus {
  std::string text;
  uint64_t sequence = 0;
  uint32_t number = 0;
  bool paused = false;
  uint8_t kind = 0;  // 0 none, 1 text, 2 picture offered, 3 files or a clipboard note
};
struct AgentDropPoint {
  int32_t x = 0, y = 0;
};

std::optional<AgentShot> agent_host_screenshot(Engine& e, std::string_view label, std::optional<AgentRegion> region,
                                               uint32_t max_side, bool upscale, uint8_t quality);
std::optional<AgentThumb> agent_host_frame_thumbnail(Engine& e, std::string_view label, uint32_t side);
std::optional<AgentThumb> agent_host_region_thumbnail(Engine& e, std::string_view label, AgentRegion region,
                                                      uint32_t side);
std::optional<uint64_t> agent_host_frame_counters(Engine& e, std::string_view label);
// 0 queued, 1 not now, 2 refused (view only), 3 no such view.
uint8_t agent_host_send_input(Engine& e, std::string_view label, const InputEvent& event);
std::optional<uint32_t> agent_host_last_frame(Engine& e, std::string_view label);
std::optional<uint32_t> agent_host_frame_mark(Engine& e, std::string_view label);
void agent_host_send_control(Engine& e, std::string_view label, std::string_view name, std::string_view value);
void agent_host_wake_view(Engine& e, std::string_view label);
void agent_host_set_agent_marks(Engine& e, std::string_view label, bool shown, bool active);
// Stores the view's lane flag when it differs and then wakes its watchers.
void agent_host_set_view_state(Engine& e, std::string_view label, uint8_t state);
std::optional<AgentViewStatus> agent_host_view_status(Engine& e, std::string_view label);
bool agent_host_send_request(Engine& e, std::string_view label, std::string_view request);
bool agent_host_busy(Engine& e, std::string_view label);
std::optional<std::string> agent_host_peer_text(Engine& e, std::string_view label);
std::optional<uint32_t> agent_host_offer_files(Engine& e, std::string_view label,
                                               const std::vector<std::filesystem::path>& paths, uint8_t picture,
                                               std::optional<AgentDropPoint> drop);
std::optional<uint32_t> agent_host_save_files(Engine& e, std::string_view label, uint32_t offer,
                                              const std::filesystem::path& folder);
void agent_host_cancel_offer(Engine& e, std::string_view label, uint32_t offer);
void agent_host_cancel_save(Engine& e, std::string_view label, uint32_t save);
// Needs no view: the picture decoded, made at most `max_side` on its longer side, encoded as JPEG.
std::optional<AgentShot> agent_host_rescale_picture(std::span<const uint8_t> picture, uint32_t max_side,
                                                    uint8_t quality);

}  // namespace quil::desktop
