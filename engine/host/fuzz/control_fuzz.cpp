// libFuzzer target over the host's control dispatcher: a viewer's message name and value (split at
// the first zero byte), one message after another, into a host with a recording desktop and link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control.h"
#include "fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvx::host::HostCore core;
  static kvx::host::test::FakeDesktop desk;
  static kvx::host::test::RecordingLink link;
  static kvx::host::Injector in{core, desk, link};
  static const kvx::host::HostFacts facts{"1", false};
  core.watch_exists = 1;
  core.guards_ready = 1;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t zero = all.find('\0');
  std::string name = all.substr(0, std::min<size_t>(zero, 63));
  std::string value = zero == std::string::npos ? "" : all.substr(zero + 1, 999);
  value = value.c_str();  // a text ends at its first zero byte
  kvx::host::host_on_control(in, facts, name.c_str(), value.c_str(), size * 1000);
  link.sent.clear();
  link.logs.clear();
  desk.calls.clear();
  return 0;
}
