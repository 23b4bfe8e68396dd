// Stand-ins for the transport's later parts; see standins.h. Each is replaced where its part is built.
#include "standins.h"

#include <cstring>

#include "endpoint.h"
#include "packet.h"
#include "session.h"

namespace kvx {

// ---- File transfer ------------------------------------------------------------------------------
double fx_rate(FxEngine* fx) { return fx ? fx->rate : 0; }
size_t fx_next_record(FxEngine* fx, uint8_t* room, size_t cap) {
  return fx && fx->next_record ? fx->next_record(room, cap) : 0;
}
void fx_note_outage(FxEngine*, uint32_t) {}
void fx_on_record(FxEngine*, uint8_t, Reader&, int64_t, uint64_t) {}
void fx_link(FxEngine*, bool) {}
void fx_pace(FxEngine*, double, uint64_t) {}

}  // namespace kvx
