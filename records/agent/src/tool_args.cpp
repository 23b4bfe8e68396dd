#include "quil/records/agent/tool_args.h"

namespace quil::agent {

tl::expected<std::vector<CatalogEntry>, json::Error> catalog_entries_read(const json::Value& computers) {
  return json::from_value<std::vector<CatalogEntry>>(computers);
}

}  // namespace quil::agent
