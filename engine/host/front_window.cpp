#include "front_window.h"

namespace kvx::host {

void remember_front_window(HostCore& core, quil::desk::Desktop& d) {
  quil::desk::WindowId w = d.focus_window();
  if (w && !d.ours(w)) core.approved_window.store(w);
}

void restore_front_window(HostCore& core, quil::desk::Desktop& d, HostLink& link) {
  quil::desk::WindowId front = d.focus_window();
  if (!front || !d.ours(front)) return;
  quil::desk::WindowId w = core.approved_window.exchange(0);
  // The shell has no window of its own to fall back on here: without a usable one nothing changes.
  if (!w || !d.usable(w) || d.elevated(w, nullptr)) return;
  if (!d.bring_to_front(w)) link.log("host", "the window in front could not be changed");
}

}  // namespace kvx::host
