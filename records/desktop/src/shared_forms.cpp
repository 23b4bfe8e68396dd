#include "quil/records/desktop/shared_forms.h"

namespace quil::records {

std::string policy_to_text(const Policy& p) { return json::to_text(p, json::Style::pretty); }

tl::expected<Policy, json::Error> policy_from_text(std::string_view text) { return json::from_text<Policy>(text); }

}  // namespace quil::records
