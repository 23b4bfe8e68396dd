#pragma once
// Whether the tests run under CI (CI=true). The setup step installs every component the tests start
// (Xvfb, PulseAudio, a private D-Bus and keyring), so under CI a component that cannot be started fails
// the test; elsewhere the test skips itself with the reason.
#include <cstdlib>
#include <string_view>

namespace quil::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace quil::testing
