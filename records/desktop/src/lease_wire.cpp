#include "quil/records/desktop/lease_wire.h"

#if !__has_include("quil/records/desktop/lease.h")
namespace quil::records {

json::Value lease_to_json(const Lease& lease) { return json::to_value(lease); }

tl::expected<Lease, json::Error> lease_from_json(const json::Value& v) { return json::from_value<Lease>(v); }

}  // namespace quil::records
#endif
