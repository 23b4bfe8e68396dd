#include "host_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kvx::host {

void send_messages(HostLink& link, const AgentMessages& out) {
  for (int i = 0; i < out.count && i < 6; ++i) link.send_control(out.entries[i].name, out.entries[i].value);
}

void host_log(HostLink& link, const char* tag, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  link.log(tag, line);
}

int agent_drive_changed(HostCore& core, HostLink& link) {
  char name[49];
  bool active;
  {
    std::lock_guard<std::mutex> l(core.lock);
    active = agent_state_active(core.agent) != 0;
    std::memcpy(name, core.agent.agent, sizeof name);
  }
  if (active) {
    if (!core.video.stopping.load()) {
      core.watch_run.store(1);
      link.ensure_watch();
      link.post_watch(WatchMessage::Wake);
      core.field.run.store(1);
      link.ensure_field();
      core.field.wake.set();
    }
  } else {
    core.watch_run.store(0);
    link.post_watch(WatchMessage::Wake);
    core.field.run.store(0);
    core.field.wake.set();
    std::lock_guard<std::mutex> l(core.lock);
    field_clear(core.field);
  }
  if (active) host_log(link, "agent", "an AI agent drives: %s", name);
  else host_log(link, "agent", "no AI agent drives now%s", "");
  return link.agent_name(active ? name : "");
}

void agent_pause_on_local_input(HostCore& core, HostLink& link, uint64_t now) {
  AgentMessages out{};
  {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_pause(core.agent, now, &out);
  }
  send_messages(link, out);
}

}  // namespace kvx::host
