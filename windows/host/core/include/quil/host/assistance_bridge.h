#pragma once
// The worker core's side of a temporary assistance: suspending and resuming the regular host, the
// temporary worker state with its own engine and throw-away identity, and the claim and answer
// steps against that engine. The assistance runtime (quil/host/assistance/runtime.h) drives them
// through AssistanceBridge and TemporaryHost, which this file implements over WorkerState.
//
// The temporary worker state is built as at start-up from the assistance's folder: the regular
// state's rendezvous server, computer name and app version; no known viewers, no password, no
// grants; rotating addresses with the discovery secret as the only extra address key. Its engine
// callbacks ask the assistance's checks through TemporaryHooks: the admission answers 0 for the
// claimed helper and -1 for anyone else, the incoming event carries "helper_verified", and only the
// session start admits the helper through the gate.
//
//   bridge_attach_assistance_runtime(w);   // the pipe server, before its command thread starts
//   bridge_handle_command(...)             // hands assistance lines and, while it routes, hello to it
//
// Lock order as the worker's: the answer lock; the lifecycle lock; an engine borrow; the engine's own
// lock; the bridge lock; then the AssistanceState's "assistance". The host-key and bridge locks are
// never held together here.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "quil/host/assistance/runtime.h"

namespace quil::host {

struct WorkerState;

// Prepares the temporary storage, builds the runtime over this regular state and starts its watch,
// once; a second call does nothing.
void bridge_attach_assistance_runtime(WorkerState& w, AppPresence& presence);
// The same without the watch thread (tests run its passes themselves).
void bridge_assistance_runtime_install(WorkerState& w, AppPresence& presence);

// The regular state's functions (Part of the runtime's AssistanceBridge).
std::optional<std::string> bridge_engine_stop_for_assistance(WorkerState& w);
tl::expected<std::optional<std::array<uint8_t, 32>>, std::string> bridge_assistance_host_identity(WorkerState& w);
std::optional<std::string> bridge_assistance_resume_host(WorkerState& w);

// The runtime's view of a regular worker state.
std::unique_ptr<AssistanceBridge> assistance_bridge_of(WorkerState& regular);

}  // namespace quil::host
