#pragma once
// The service control manager, simulated: Linux has none.
//
// Services are files in the manager's folder ($QUIL_SCM_DIR, else /run/quilmar-app/scm), read and
// written under an flock on "lock" in it, so any number of processes share them. Starting a service
// spawns its quoted command line detached and records the process id; the service process serves its
// controls on "<name>.sock" in the folder through `run_dispatcher` and reports its state with
// `set_status`. A service whose process has gone reads as stopped. Errors are the Windows codes the
// callers are written against:
//
//   1056 already running      1060 does not exist       1062 not active
//   1063 not started by the manager (the dispatcher cannot connect)
//   1072 marked for deletion  1073 already exists
//
// Faults: a file "fail.<operation>" in the folder holding a decimal code makes that operation fail
// with it (operations: open, create, delete, start, control, query).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quil::scm {

inline constexpr uint32_t kAlreadyRunning = 1056;
inline constexpr uint32_t kDoesNotExist = 1060;
inline constexpr uint32_t kNotActive = 1062;
inline constexpr uint32_t kNoController = 1063;
inline constexpr uint32_t kMarkedForDelete = 1072;
inline constexpr uint32_t kExists = 1073;

enum State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum Control : uint32_t { kControlStop = 1, kControlInterrogate = 4, kControlShutdown = 5, kControlSessionChange = 14 };

std::filesystem::path scm_dir();

struct Entry {
  std::string name;
  std::string display;
  std::string command;  // the executable path in double quotes
  bool auto_start = true;
  uint32_t state = kStopped;
  pid_t pid = 0;
  bool marked_for_delete = false;
};

// The manager's side, used by the verbs and the tools.
uint32_t open_manager();  // 0 when the manager can be reached (fault "open")
uint32_t create_service(const std::string& name, const std::string& display, const std::string& command);
tl::expected<Entry, uint32_t> query_service(const std::string& name);
// Deletes a stopped service at once; a running one is marked and goes when it stops.
uint32_t delete_service(const std::string& name);
uint32_t start_service(const std::string& name);
uint32_t control_service(const std::string& name, uint32_t control);
std::vector<Entry> list_services();

// The service's side. Serves the controls on a thread of its own, calling `handler` for each, runs
// `service_main` on the calling thread and returns when it has returned. 1063 when this process was
// not started by the manager.
uint32_t run_dispatcher(const std::string& name, const std::function<void(uint32_t control)>& handler,
                        const std::function<void()>& service_main);
// Records the service's state (a stopped service marked for deletion is removed).
void set_status(const std::string& name, uint32_t state);

}  // namespace quil::scm
