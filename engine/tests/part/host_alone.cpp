// The host worker's build of the engine leaves the viewer side out. This program is linked with the
// host part alone (its CMake target names no viewer library, and configuring fails when the host
// part's own dependencies reach the viewer part), so it building at all is the check; running it
// makes the check show in the test results.
#include <cstdio>

#include "korvex/host.h"

int main() {
  // Taking the entry points' addresses keeps the linker from dropping the host part's objects.
  auto* volatile start = &host_start;
  auto* volatile stop = &host_stop;
  std::printf("host part linked without the viewer part: %s\n", start && stop ? "yes" : "no");
  return start && stop ? 0 : 1;
}
