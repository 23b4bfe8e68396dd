#include "quil/records/desktop/account_forms.h"

#include "quil/account/device_identity.h"

namespace quil::records {

DeviceInfo device_info_for_front_end(const ServerDevice& d) {
  return {d.id,         d.name,         d.platform, d.status, account::device_code(d.wrap_key),
          d.created_at, d.last_seen_at, d.current};
}

tl::expected<PairWire, json::Error> pair_wire_from_text(std::string_view text) {
  return json::from_text<PairWire>(text);
}

}  // namespace quil::records
