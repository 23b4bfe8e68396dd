#pragma once
// The running service: registered with the service manager as "QuilmarHost", it reports its state,
// makes its control events and the two named request events, and runs the supervision loop over
// the real console, worker process and requests until it is told to stop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quil::service {

inline constexpr const char* kServiceName = "QuilmarHost";
inline constexpr const char* kCtrlAltDelEvent = "Global\\QuilmarCtrlAltDel";
inline constexpr const char* kPadInstallEvent = "Global\\QuilmarPadInstall";
// The console session's number is the person's uid; a sign-in screen, with nobody signed in, is
// this bit with its display's number.
inline constexpr uint32_t kSignInSession = 0x80000000u;

// The worker beside this program, or none when the program's own path is unknown.
std::optional<std::filesystem::path> worker_path();

// Hands the process to the service manager; returns when the service has stopped, or at once
// (logged) when this process was not started by the manager.
void run_service_dispatcher();

}  // namespace quil::service
