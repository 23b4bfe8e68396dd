#pragma once
// The host's names for the shared key tables (engine/keys/hid_keys.h): usages to scan codes for
// putting keys in, and the well-known usages the host presses itself.
#include "hid_keys.h"

namespace kvx::host {

using keys::input_hid_to_scan;
using keys::input_scan_to_hid;
using keys::kUsageEscape;
using keys::kUsageLeftAlt;
using keys::kUsageLeftCtrl;
using keys::kUsageLeftGui;
using keys::kUsageLeftShift;
using keys::kUsagePause;
using keys::kUsageQ;
using keys::kUsageRightCtrl;
using keys::kUsageRightGui;
using keys::kUsageSpace;

}  // namespace kvx::host
