#pragma once
// The host's side of the control vocabulary: what it does with each message a viewer sends, and
// the permission, capability and display messages it sends itself. Runs on the endpoint's network
// thread; slow work goes to other threads through flags and wake counters in the core.
#include <cstdint>
#include <string>

#include "host_core.h"
#include "inject.h"

namespace kvx::host {

// What the capabilities tell about this host.
struct HostFacts {
  std::string version;  // at most 31 bytes; none sent when empty
  bool battery = false;
};

// The named events a service owns.
inline constexpr const char* kCtrlAltDelEvent = "Global\\QuilmarCtrlAltDel";
inline constexpr const char* kPadInstallEvent = "Global\\QuilmarPadInstall";
// Sets the service's gamepad-driver event; false when no service has it or it did not take.
bool ask_pad_install_service();

// Tests the names in the vocabulary's order and runs the first that matches; unknown names and
// values that do not parse are ignored.
void host_on_control(Injector& in, const HostFacts& facts, const char* name, const char* value, uint64_t now);
void host_send_permissions(HostCore& core, HostLink& link);
void host_send_capabilities(HostCore& core, HostLink& link, const HostFacts& facts);
void host_send_displays(HostCore& core, HostLink& link);

// Ends a live rumble, remembering its session, token and sequence; the pad lock held.
void rumble_reset(RumbleState& r);
// The pad's release (on "pad-off", when input is forbidden, at session end): ends the rumble, clears
// the pad-on request, asks the gamepad thread to unplug and wakes it.
void pad_release_request(HostCore& c);

// Strict decimal readers: digits only, no sign (but `allow_minus`), no spaces, in range.
bool parse_u64(const char* s, uint64_t* out);
bool parse_int(const char* s, int64_t lo, int64_t hi, int64_t* out);

}  // namespace kvx::host
