#pragma once
// tervane-service's command line: one verb, then exit.
//
//   tervane-service [install|uninstall|start|stop|run]
//
// Exit codes: 0 success, 1 a failed install, uninstall, start or stop (with "<verb> failed: error
// <code>" on standard error), 2 any other verb (with the usage line). "run", an empty verb or none
// hands the process to the service manager and exits with 0 whatever happened. Install and
// uninstall are serialised by a machine-wide lock, waited for up to 30 s (then error 258).
#include <cstdint>
#include <filesystem>
#include <string>

namespace quil::service {

inline constexpr uint32_t kOwnPathUnknown = 4294967295u;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kInvalidParameter = 87;

std::filesystem::path installation_lock_path();

uint32_t install_service(const std::filesystem::path& own);
uint32_t uninstall_service(const std::filesystem::path& own);
uint32_t start_service_verb();
uint32_t stop_service_verb();
uint32_t with_installation_lock(bool install, uint32_t wait_ms = 30000);
int report_verb_result(const std::string& verb, uint32_t outcome);

// Runs the verb and gives the exit code.
int service_cli_main(int argc, char** argv);

}  // namespace quil::service
