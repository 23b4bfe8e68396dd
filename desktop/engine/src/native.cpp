#include "quil/desktop/engine/native.h"

#include <array>

#include <korvex/engine.h>
#include <korvex/host.h>

#include "quil/base/atomic_file.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/assistance_tasks.h"
#include "quil/desktop/engine/attempts.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/view_monitors.h"
#include "quil/platform/places.h"
#include "quil/records/desktop/front_end.h"
#include "quil/records/host/session_events.h"
#include "quil/platform/system.h"

namespace quil::desktop {

void App::emit(std::string_view name, std::string_view json) const {
  if (emitter) emitter->emit(name, json);
}

App app_from_places(std::string version, std::shared_ptr<EventEmitter> emitter) {
  return App{places::app_data(), places::log_dir(), std::move(version), std::move(emitter)};
}

Engine::Engine(App a)
    : app(std::move(a)), host("host lock"), retired_hosts("retired hosts"), attempts(std::make_unique<AttemptRegistry>()),
      monitors(std::make_shared<ViewMonitors>()), assistance_tasks(std::make_shared<AssistanceTasks>()) {}
Engine::~Engine() {
  assistance_tasks->stop();  // before anything they read goes
  monitors->stop();
}

tl::expected<std::filesystem::path, std::string> native_data_dir(const App& app, std::string_view name) {
  if (app.data_dir.empty()) return tl::unexpected(std::string("no app data folder"));
  std::filesystem::path dir = app.data_dir / "engine" / std::string(name);
  if (auto made = make_dirs(dir.string()); !made) return tl::unexpected(made.error().message);
  return dir;
}

tl::expected<std::string, std::string> native_path_cstring(const std::filesystem::path& path) {
  std::string text = path.string();
  if (auto at = text.find('\0'); at != std::string::npos)
    return tl::unexpected("nul byte found in provided data at position: " + std::to_string(at));
  return text;
}

void native_log_open(const App& app) {
  [&] {
    if (app.log_dir.empty()) return;
    if (!make_dirs(app.log_dir.string())) return;
    auto path = native_path_cstring(app.log_dir / "engine.log");
    if (!path) return;
    log_open(path->c_str());
  }();
  // The system the program runs on, not the one its log format was first written for.
  native_log_line("app", "Quilmar " + app.version + " on " + std::string(quil::os::kSystemWord) + " " +
                             std::string(quil::os::kMachineWord));
}

void native_log_line(std::string_view tag, std::string_view text) {
  if (tag.find('\0') != std::string_view::npos) return;
  const std::string t(tag);
  std::string line;
  line.reserve(text.size());
  for (char c : text)
    if (c != '\0') line.push_back(c);
  log_print_wrap(t.c_str(), line.c_str());
}

tl::expected<void, std::string> facts_write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // write_file_atomic goes through "<target>.tmp": for "x.json" that is the "x.json.tmp" sibling.
  if (auto w = write_file_atomic(target.string(), bytes); !w) return tl::unexpected(w.error().message);
  return {};
}

std::string session_end_reason(std::string_view text) { return std::string(host::engine_end_reason(text)); }

std::string native_now_rfc3339() { return records::time_rfc3339_utc(native_unix_now()); }

uint64_t native_unix_now() { return wall_us() / 1'000'000; }

std::string native_uuid_v4() {
  std::array<uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

uint32_t native_unix_minutes_now() {
  const uint64_t minutes = native_unix_now() / 60;
  return minutes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(minutes);
}

void native_switches_push(HostState& host) {
  std::lock_guard gate(host.gate);
  HostEngine* native = host_native(host);
  if (!native) return;
  bool accept = false, agents = true;
  {
    std::lock_guard lock(host.lock);
    accept = host.main.accept_requests;
    agents = host.main.allow_agents;
  }
  host_set_accept_requests(native, accept ? 1 : 0);
  host_set_agent_allowed(native, agents ? 1 : 0);
}

}  // namespace quil::desktop
