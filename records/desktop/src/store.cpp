#include "quil/records/desktop/store.h"

namespace quil::records {

json::Value block_to_value(const Block& b) { return json::to_value(b); }

std::string blocks_to_text(const std::vector<Block>& blocks) { return json::to_text(blocks); }

tl::expected<std::vector<Block>, json::Error> blocks_from_value(const json::Value& entries) {
  return json::from_value<std::vector<Block>>(entries);
}

}  // namespace quil::records
