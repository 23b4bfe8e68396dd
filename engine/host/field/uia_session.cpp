#include "uia_session.h"

#include <new>

#include "korvex/engine.h"

namespace kvx::host {

UiaSession* uia_open(const UiaOpener& how, uint32_t timeout_ms) {
  if (!how.open) return nullptr;
  auto client = how.open(how.user, timeout_ms);
  if (!client) return nullptr;
  auto* s = new (std::nothrow) UiaSession();
  if (!s) return nullptr;
  s->client = std::move(client);
  s->timeout_ms = timeout_ms;
  s->clock = how.clock ? how.clock : clock_now_us;
  return s;
}

void uia_close(UiaSession* s) { delete s; }

}  // namespace kvx::host
