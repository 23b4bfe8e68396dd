#pragma once
// This computer as the account server learns it: sent as the member "device" of the QR sign-in start,
// of the second sign-in step and of the sign-up finish. Only written; nothing reads it back.
//
//   Device d{"desk-7", "windows", wrap_public_key};
//   device_write_json(d)      {"name":"desk-7","platform":"windows","wrap_key":"<44 base64 characters>"}
//   device_to_json_value(d)   the same three members as a value (written in the same order)
//
// The platform word is the system the computer runs on ("windows", "linux", "macos"): the account's
// device list shows it to the person. The default is the Windows build's; the client fills in its own
// build's word (quil/platform/system.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/json.h"

namespace quil::account {

namespace json = quil::json;

inline constexpr std::string_view kDevicePlatform = "windows";

struct Device {
  std::string name;                             // the computer's host name
  std::string platform{kDevicePlatform};
  std::vector<uint8_t> wrap_key;                // the 32-byte X25519 wrap public key
  bool operator==(const Device&) const = default;
};

constexpr auto json_record(json::Tag<Device>) {
  return json::record<Device>("Device", json::Unknown::skip, json::field<&Device::name>("name"),
                              json::field<&Device::platform>("platform"),
                              json::field<&Device::wrap_key, json::Base64>("wrap_key"));
}

inline std::string device_write_json(const Device& d) { return json::to_text(d); }
inline json::Value device_to_json_value(const Device& d) { return json::to_value(d); }

}  // namespace quil::account
