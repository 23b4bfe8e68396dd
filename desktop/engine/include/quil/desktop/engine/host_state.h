#pragma once
// The state of one in-process host, shared by the desktop's commands and the native engine's host
// callbacks. Its address is the user data of every callback, so it must outlive the native host:
// a `HostState` is never released (each start makes a new one; old ones stay until the process ends).
//
//   HostState& h = host_state_make(app, folder, nullptr);
//   host_with_main(h, [&](MainState& m) { m.queue_event("engine-blocked", "null"); });
//   // the event is emitted here, after the main lock is released
//
// Lock order within a host state: `gate` before `native_lock`; `publication` before the main lock.
// Files, native calls and events happen after the main lock is released.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korvex/host.h>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/desktop/engine/native.h"
#include "quil/records/host/pairs.h"
#include "quil/records/host/store_records.h"

namespace quil::desktop {

using host::Block;
using host::Key32;
using host::Pair;

// A request waiting for the person's answer, as the incoming-request code keeps it.
struct IncomingRequest {
  std::string req;                            // this host's request id
  json::Value request;                        // the request as the front end shows it
  RequestInfo info{};                         // the native engine's description
  std::optional<host::VerifiedTicket> ticket; // the viewer's verified host ticket
  uint64_t number = 0;                        // the engine's request number
  uint64_t arrival_us = 0;                    // engine clock
  std::optional<uint64_t> deadline_at;        // wall-clock ms; none while held for the person
  bool window = false;                        // shown in the request window (else the main window)
};

// The ticket bytes (the request data), the viewer key and the dialled address, kept to check again.
struct TicketMaterial {
  std::vector<uint8_t> bytes;  // at most 256
  Key32 viewer_pk{};
  uint64_t address = 0;
};

struct MainState {
  // status
  bool online = false;
  std::optional<uint32_t> rv_rtt_ms;  // the engine's last measured round trip to the rendezvous server
  std::string address;
  std::string permanent_id;
  std::optional<std::string> address_rotates_at;
  uint8_t reported_mode = 2;  // 0 fixed, 1 rotating, 2 not reported
  bool rotating = false;
  bool address_mode_set = false;
  // settings
  bool accept_requests = true;
  bool allow_agents = true;
  std::vector<std::string> known_viewers;
  std::optional<SecretBytes> password;  // the unattended password (wiped when dropped)
  // The stored password could not be read at the start because the password storage is locked: the
  // settings say so, not that there is none.
  bool password_locked = false;
  // stores
  std::vector<Pair> pairs;
  std::vector<Block> blocked;
  std::optional<host::Grants> grants;  // none: unavailable (the file was unreadable or invalid)
  std::optional<host::Entry> owner_binding;
  std::vector<host::TicketKey> ticket_keys;
  // requests
  std::vector<IncomingRequest> queue;  // at most 4, head first
  std::optional<std::string> head_req;  // the head's id (its request is the queue's front)
  // viewer
  std::string viewer_device;
  std::string viewer_fingerprint;
  std::optional<host::VerifiedTicket> viewer_ticket;
  std::optional<TicketMaterial> ticket_material;
  // answers
  std::optional<IncomingRequest> answered;
  std::optional<std::vector<std::string>> permissions;
  uint8_t remember = 2;  // 0 no, 1 yes, 2 not decided
  std::optional<std::pair<RequestInfo, std::vector<std::string>>> admitted;
  // session
  std::optional<RequestInfo> session_request;
  std::optional<json::Value> session;

  // Front-end events decided under the lock; `host_with_main` emits them after releasing it.
  void queue_event(std::string name, std::string json) { events.emplace_back(std::move(name), std::move(json)); }
  std::vector<std::pair<std::string, std::string>> events;
};

struct HostState {
  HostState(App app, std::string instance, std::filesystem::path folder, std::shared_ptr<AssistanceRecord> assistance);

  const App app;
  const std::string instance;  // 32 lower-case hex digits
  const std::filesystem::path folder;
  const std::shared_ptr<AssistanceRecord> assistance;  // set: an assistance host

  // 64 lower-case hex digits of the endpoint key, set once after the native host started.
  void set_host_key(std::string key);
  std::optional<std::string> host_key() const;

  std::mutex gate;
  std::mutex publication;  // "incoming publication"
  std::mutex lock;         // the main lock
  MainState main;
  std::mutex native_lock;
  HostEngine* native = nullptr;  // published after a start, cleared first thing by a stop

  std::atomic<bool> live{true};
  // The incoming queue may publish; cleared for good when the host stops (under `publication`).
  std::atomic<bool> incoming_enabled{true};
  std::atomic<bool> ticket_fetch_running{false};

private:
  std::once_flag key_once_;
  std::atomic<bool> key_set_{false};
  std::string host_key_;
};

// A new host state with a fresh random instance id, kept until the process ends.
HostState& host_state_make(App app, std::filesystem::path folder, std::shared_ptr<AssistanceRecord> assistance);

// Runs `f` under the main lock, then emits the events it queued, in order, with the lock released.
template <class F>
decltype(auto) host_with_main(HostState& h, F&& f);

// The native host handle, copied under its lock (null: none).
HostEngine* host_native(HostState& h);

// What the `Engine` keeps of a started host: the state, the native handle and the NUL-ended texts
// handed to the native engine (kept alive with the host, wiped when freed: one is the password).
// Dropping it frees the texts only.
struct RunningHost {
  std::vector<std::unique_ptr<SecretBytes>> texts;
  HostState* state = nullptr;
  HostEngine* native = nullptr;
};

// An assistance is being prepared, is starting or is current.
bool assistance_in_progress(Engine& engine);

// The running in-process host's state: "temporary_identity_busy" during an assistance, "the host is
// not started" without a host. The state stays valid after the lock is released.
tl::expected<HostState*, std::string> native_running_host(Engine& engine);

// After the queue changed (main lock held): the head's id and request, and the viewer fields of the
// head while no session runs.
void native_incoming_fill(MainState& m);

struct BlockRecord {
  Block block;
  std::vector<uint8_t> ticket;
};
// The block of the current viewer (main lock held), or none without ticket material or fingerprint.
std::optional<BlockRecord> incoming_block_record(const MainState& m);

template <class F>
decltype(auto) host_with_main(HostState& h, F&& f) {
  std::vector<std::pair<std::string, std::string>> events;
  struct Flush {
    const App& app;
    std::vector<std::pair<std::string, std::string>>& events;
    ~Flush() {
      for (auto& [name, json] : events) app.emit(name, json);
    }
  } flush{h.app, events};
  std::lock_guard lock(h.lock);
  struct Take {
    MainState& m;
    std::vector<std::pair<std::string, std::string>>& out;
    ~Take() {
      for (auto& e : m.events) out.push_back(std::move(e));
      m.events.clear();
    }
  } take{h.main, events};
  return f(h.main);
}

}  // namespace quil::desktop
