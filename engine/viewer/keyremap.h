#pragma once
// The viewer's names for the shared key tables (engine/keys/hid_keys.h): scan codes to usages and the
// modifier mapping between platforms. The window's thread owns the view's KeyRemap; the control
// handler writes only peer_os and console, each as one whole value.
#include "hid_keys.h"

namespace kvx::viewer {

using keys::input_modifier_remap;
using keys::input_release_held;
using keys::input_scan_to_hid;
using keys::KeyRemap;
using keys::keyremap_init;
using keys::KeyTransition;
using keys::kOsLinux;
using keys::kOsMac;
using keys::kOsUnknown;
using keys::kOsWindows;
using keys::linux_key_to_scan;
using keys::peer_os_code;
using keys::PlatformCode;
using keys::view_focus_is_console;

}  // namespace kvx::viewer
