#include "front_window.h"

#include <unistd.h>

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

bool front_window_of(quil::desk::FrontReader& reader, FrontWindow& out) {
  auto f = reader.read();
  if (!f || f->pid <= 0 || f->pid == ::getpid()) return false;
  out.pid = f->pid;
  out.title = std::move(f->title);
  out.class_name = std::move(f->class_name);
  out.window = Rect{f->window.x, f->window.y, f->window.x + f->window.w, f->window.y + f->window.h};
  out.monitor = Rect{f->monitor.x, f->monitor.y, f->monitor.x + f->monitor.w, f->monitor.y + f->monitor.h};
  // A frame of the window manager is the caption and sizing border a full-screen game goes without.
  out.caption = out.sizing_border = f->decorated;
  return true;
}

}  // namespace kvx::host
