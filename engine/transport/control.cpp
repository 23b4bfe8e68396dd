#include "control.h"

#include <cstdlib>
#include <cstring>

#include "app_calls.h"
#include "endpoint.h"
#include "input.h"
#include "session.h"

namespace kvx {

void control_queue(Endpoint* ep, const char* name, const char* value) {
  if (!ep->up() || !name || !value) return;
  const size_t nl = std::strlen(name), vl = std::strlen(value);
  if (nl >= 64 || vl >= 1000) return;
  uint8_t body[1 + 63 + 2 + 999];
  body[0] = static_cast<uint8_t>(nl);
  std::memcpy(body + 1, name, nl);
  put_u16(body + 1 + nl, static_cast<uint16_t>(vl));
  std::memcpy(body + 3 + nl, value, vl);
  sess_queue_record(ep, kQueueUrgent, kRecControl, body, 3 + nl + vl, 0);
}

void control_on_record(Endpoint* ep, Reader& r, uint64_t now) {
  char name[64] = {}, value[1024] = {};
  const uint8_t nl = reader_read_u8(r);
  if (r.error || nl > 63 || reader_read_bytes(r, name, nl) != 0) return;
  const uint16_t vl = reader_read_u16(r);
  if (r.error || vl > 1023 || reader_read_bytes(r, value, vl) != 0) return;

  if (ep->is_host() && std::strcmp(name, "active") == 0) {
    // The viewer is there, even if it sends no input (watching a film): the idle count restarts.
    ConnRecord& c = ep->conn;
    if (ep->up()) {
      c.last_input = now;
      if (c.idle_warned) {
        c.idle_warned = 0;
        control_queue(ep, "idle", "0");
      }
    }
    return;
  }
  if (std::strcmp(name, "fx") == 0) {
    ep->peer_takes_files = std::strtol(value, nullptr, 10) > 0;
    return;
  }
  if (ep->is_viewer() && std::strcmp(name, "pad") == 0) input_note_pad_control(ep, value);
  app_control(ep, name, value);
}

}  // namespace kvx

extern "C" void sess_send_control(Endpoint* ep, const char* name, const char* value) {
  if (!ep) return;
  {
    kvx::Lock lock(ep->lock);
    kvx::control_queue(ep, name, value);
  }
  kvx::ep_wake(ep);
}
