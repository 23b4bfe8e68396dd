#pragma once
// The agent side's view operations (`agent::AgentHost`) over the desktop's open native views
// (agent_ops.h): a session id is the id of the view its tab shows. A session without an open view is ignored, and
// the operations with a result answer none (or false) for it.
//
//   auto host = std::make_shared<EngineAgentHost>(engine);
//   agents.host = host;  agent::mcp_setup(mcp, agents);
//   ...
//   host->release();     // before the engine goes: later calls find no view
//
// Each operation runs under the engine's "views" lock, so a view is not stopped while one runs
// (a close takes the view out of the live list under that lock before it stops it); the frame
// copies wait at most about a second for the render thread.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "quil/agent/server.h"
#include "quil/desktop/engine/views.h"  // Engine, NativeView, ViewerEngine

namespace quil::desktop {

class EngineAgentHost final : public agent::AgentHost {
public:
  explicit EngineAgentHost(Engine& engine) : engine_(&engine) {}

  void send_control(const std::string& session, const std::string& name, const std::string& value) override;
  void set_agent_marks(const std::string& session, bool shown, bool working) override;
  void set_view_state(const std::string& session, uint8_t state) override;
  std::optional<agent::Picture> screenshot(const std::string& session, std::optional<agent::Region> region,
                                           uint32_t longest, bool flag, uint8_t quality) override;
  std::optional<agent::Thumbnail> frame_thumbnail(const std::string& session, uint32_t longest) override;
  bool busy(const std::string& session) override;
  std::optional<std::string> peer_text(const std::string& session) override;
  std::optional<agent::RegionThumbnail> region_thumbnail(const std::string& session, agent::Region box,
                                                         uint32_t longest) override;
  std::optional<uint64_t> frame_counters(const std::string& session) override;
  agent::InputAnswer send_input(const std::string& session, const agent::InputEvent& e) override;
  std::optional<uint32_t> last_frame(const std::string& session) override;
  std::optional<uint32_t> frame_mark(const std::string& session) override;
  void wake_view(const std::string& session) override;
  std::optional<agent::RemoteClipboardState> view_status(const std::string& session) override;
  bool send_request(const std::string& session, const std::string& text) override;
  std::optional<uint32_t> offer_files(const std::string& session, const std::vector<std::string>& paths, bool picture,
                                      std::optional<std::pair<int32_t, int32_t>> at) override;
  void cancel_offer(const std::string& session, uint32_t offer) override;
  std::optional<uint32_t> save_files(const std::string& session, uint32_t offer,
                                     const std::filesystem::path& folder) override;
  void cancel_save(const std::string& session, uint32_t save) override;
  std::optional<agent::ScaledPicture> rescale_picture(std::span<const uint8_t> picture, uint32_t max_side,
                                                      uint8_t quality) override;

  // The engine is going: waits for the operations under way; every later one finds no view.
  void release();

private:
  // `f(engine)` while the engine is there, or none.
  template <class F>
  auto with_engine(F&& f) -> std::optional<decltype(f(std::declval<Engine&>()))>;

  std::shared_mutex engine_m_;
  Engine* engine_;
};

}  // namespace quil::desktop
