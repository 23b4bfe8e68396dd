#include "quil/host/worker_json.h"

namespace quil::host {

ReturningViewer returning_viewer_of(const Pair& pair) { return {pair.id, pair.name, pair.device, pair.since}; }

json::Value worker_json_array_from_records(const PairList& pairs) {
  json::Array out;
  out.reserve(pairs.size());
  for (const Pair& p : pairs) out.push_back(json::to_value(returning_viewer_of(p)));
  return out;
}

}  // namespace quil::host
