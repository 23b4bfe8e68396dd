#pragma once
// The session pill: the small always-on-top window "pill" that tells the person at this computer
// that a session is running. It starts collapsed (76 x 80 logical pixels) at the top centre of its
// monitor and opens sideways to 540 when its page asks, anchored at its start, centre or end so that
// it stays 8 pixels inside the monitor. It is shown only after its capture exclusion succeeded, and
// only while the session it names is current (the remote-help code's check).
//
//   SessionPill pill(env, current, title);
//   auto shown = pill.show(sh, {payload, false}, false);   // main thread, like every call here
//   auto g = pill.resize(sh, true);                         // {"anchor":"centre","width":540,...}
//   pill.hide(sh, id);
//
// The pill's show, update and hide run as one step each on the shell's main thread, so they never
// overlap (that is the pill's lock); the placement record has a short lock of its own.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/session_pill/private_window.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

struct PillRequest {
  json::Value payload;  // handed to the page unchanged; "assistanceId" names the session
  bool ended = false;   // false: show or update (the session must be live); true: hide (it must have ended)
};
// The payload's "assistanceId" when it is a text.
std::optional<std::string> pill_assistance_id(const json::Value& payload);

enum class PillAnchor : uint8_t { none, start, end, centre };

struct PillPlacement {
  bool remembered = false;
  int32_t remembered_x = 0;
  double remembered_scale = 0;
  double collapsed_width = 76;
  PillAnchor anchor = PillAnchor::none;
  double open_width = 0;
};

struct PillGeometry {
  PillAnchor anchor = PillAnchor::centre;
  double width = 76;
  double dot_inset = 16;
  json::Value to_json() const;  // {"anchor": "start"|"end"|"centre", "width": .., "dotInset": ..}
};

struct PillPlaceResult {
  PillGeometry geometry;
  bool move = false;
  int32_t x = 0;  // physical
};

// v truncated toward zero and saturated to the signed 32-bit range; not-a-number gives 0.
int32_t pill_t(double v);
// The open/collapse step on a placement record: `x` and `w` the window's outer x and width
// (physical), `s` its scale, [l, r] the usable span of its monitor (asked for only when opening).
PillPlaceResult pill_place(PillPlacement& p, bool open, int32_t x, uint32_t w, double s, int32_t l, int32_t r);

// The window's settings at creation.
shell::WindowSpec pill_window_spec(const json::Value& payload, const std::string& title);

class SessionPill {
public:
  // `current`: whether the session named by an id (none: no id) is current in the state asked for
  // (ended false: live; true: ended). `title`: the shell's title for the window.
  using CurrentCheck = std::function<bool(const std::optional<std::string>& id, bool ended)>;
  SessionPill(PrivateWindowEnv env, CurrentCheck current, std::function<std::string()> title);

  // The body of show_session_pill after its payload was read, and the other areas' show: updates a
  // pill that exists, creates and reveals it otherwise; unless `leave_main_window`, minimises the main
  // window after revealing. "session-indicator-stale", the exclusion's text or the shell's.
  tl::expected<void, std::string> show(shell::Shell& sh, const PillRequest& request, bool leave_main_window);
  // Hides the pill when the session named has ended (none: no id), and restores the main window.
  void hide(shell::Shell& sh, const std::optional<std::string>& assistance_id);
  // pill_resize: "no pill window", "no monitor", or the shell's text (the placement left unchanged).
  tl::expected<PillGeometry, std::string> resize(shell::Shell& sh, bool open);

  const PrivateWindowEnv& env() const { return env_; }
  PillPlacement placement();

private:
  bool current(const PillRequest& r) const;
  tl::expected<void, std::string> create(shell::Shell& sh, const PillRequest& r);
  tl::expected<void, std::string> reveal(shell::Shell& sh, const PillRequest& r);
  tl::expected<void, std::string> send_data(shell::Shell& sh, const PillRequest& r);
  void main_window_minimize_if_assistance(shell::Shell& sh, const PillRequest& r);
  void main_window_unminimize_if_assistance(shell::Shell& sh, const PillRequest& r);

  PrivateWindowEnv env_;
  CurrentCheck current_;
  std::function<std::string()> title_;
  std::mutex placement_m_;  // "placement"
  PillPlacement placement_;
};

}  // namespace quil::desktop
