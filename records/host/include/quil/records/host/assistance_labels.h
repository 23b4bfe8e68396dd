#pragma once
// The labels that open the three remote-help statements. The desktop, the host worker (which signs
// receiver statements and keeps admission statements as receipts) and the account service (which
// checks receiver and helper statements and signs admissions; tools/account-server) all build the
// same bytes: changing one breaks every statement already signed.
#include <string_view>

namespace quil::host {

inline constexpr std::string_view kAssistanceReceiverLabel = "quilmar-assist-receiver-v01";
inline constexpr std::string_view kAssistanceHelperLabel = "quilmar-assist-helper-v01";
inline constexpr std::string_view kAssistanceAdmissionLabel = "quilmar-assist-admission-v01";
static_assert(kAssistanceReceiverLabel.size() == 27 && kAssistanceHelperLabel.size() == 25 &&
              kAssistanceAdmissionLabel.size() == 28);

}  // namespace quil::host
