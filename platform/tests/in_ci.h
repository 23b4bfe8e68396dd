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

// Leaves the test when a component it needs cannot be had: a failure under CI, a skip elsewhere. Every
// test that starts Xvfb, PulseAudio, a bus, a keyring or xclip goes through it.
#define QUIL_COMPONENT_MISSING(why)                 \
  do {                                             \
    if (quil::testing::in_ci()) FAIL() << (why);   \
    GTEST_SKIP() << (why);                         \
  } while (0)
