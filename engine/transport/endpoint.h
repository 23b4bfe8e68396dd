#pragma once
// The endpoint: the engine's one network object. One re-entrant lock guards every field; the network
// thread holds it for all protocol work, other threads for short sections.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conn.h"
#include "identity.h"
#include "korvex/engine.h"
#include "net_io.h"
#include "out_batch.h"
#include "parts.h"
#include "rendezvous.h"
#include "requests.h"
#include "routes.h"
#include "send_queue.h"
#include "session_state.h"
#include "settings.h"
#include "standins.h"
#include "tries.h"

namespace kvx {

constexpr uint32_t kDefaultRvPort = 21700;

// EndpointConfig::role.
enum Role : uint32_t { kRoleHost = 1, kRoleViewer = 2 };
constexpr int kMaxBlockedKeys = 1024;
constexpr int kMaxAddressKeys = 80;

struct PasswordState {
  uint64_t requested;
  uint64_t installed;
  int has_password;
  uint8_t salt[16];
  uint8_t hash[32];
  uint32_t passes;
  uint32_t memory_kib;
};

struct BlockedKeyReport {
  uint8_t key[32];
  uint64_t at;            // when its window began; 0: a free entry
  uint64_t last_conn_id;  // the attempt reported last
  int reports;            // reported in the window
};

struct Admission {
  int allow_agents;
  uint32_t slot_count;
  EngineCallbacks cbs;
  int has_cbs;
  AdmitFn admit;
  void* admit_user;
  uint64_t request_timeout_us;
  RequestSlot slots[4];
  RequestTables tables;
  PasswordGuard guard;
  int request_hold;
  int answer_in_progress;
  // The connections of blocked viewers already reported as asking again: a viewer repeats its hello
  // until it hears an answer, and one attempt is one entry of the security history.
  uint64_t blocked_reported[8];
  uint32_t blocked_reported_next;
  // Blocked keys reported for hellos without a request (handshake.cpp): their connection ids are the
  // sender's choice, so these reports are limited per key and time instead.
  BlockedKeyReport blocked_keys_reported[8];
};

// What ep_create needs besides the public arguments; tests hand in their own network I/O and run the
// network thread's rounds themselves.
struct EndpointOptions {
  std::unique_ptr<NetIo> io;  // null: open the UDP socket
  bool start_thread = true;
  std::optional<EngineSettings> settings;  // none: read from the environment (settings.h)
};

}  // namespace kvx

struct Endpoint {
  // The creation record, its texts copied into the strings below.
  EndpointConfig cfg{};
  std::string rv_host, data_dir, node_name_text;

  uint64_t session_id = 0;

  std::unique_ptr<kvx::NetIo> io;
  std::thread thread;
  std::recursive_mutex lock;
  std::atomic<int> stopping{0};

  kvx::IdentityKeys identity{};
  char fingerprint[15] = {};
  char node_name[33] = {};

  kvx::RvState rv{};
  kvx::RouteState route{};
  std::string initial_password;  // host: hashed by the network thread at its start, then wiped
  kvx::PasswordState pw{};
  kvx::Admission adm{};

  kvx::ConnRecord conn{};
  kvx::SendQueue queues[kvx::kQueueCount];
  kvx::HistoryEntry* history = nullptr;    // repair history, allocated apart
  kvx::DeliveryEntry* delivery = nullptr;  // host's delivery ring
  kvx::OutBatch* out = nullptr;            // a sending pass's datagrams, allocated apart
  kvx::SessionState s{};

  kvx::PartSlot parts[kvx::kMaxParts]{};  // registered parts (korvex/part.h)
  int64_t record_delay = -1;              // part_record_delay, set while a part reads a record

  int peer_takes_files = 0;  // the peer said "fx" 1: it takes file transfers
  int holds_timer_resolution = 0;

  uint32_t blob_counter = 0;  // message numbers, never reset with the session
  kvx::EngineSettings settings;  // the KORVEX_* switches, read once at creation

  bool is_host() const { return cfg.role == kvx::kRoleHost; }
  bool is_viewer() const { return cfg.role == kvx::kRoleViewer; }
  bool up() const { return conn.state == kvx::kStateUp; }
};

namespace kvx {

using Lock = std::lock_guard<std::recursive_mutex>;

// Formats a status text into 256 bytes (cut) and hands it to on_status. Caller holds the lock.
void ep_report(Endpoint* ep, uint32_t kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
// One byte on the wake pair; called after leaving the lock.
void ep_wake(Endpoint* ep);

Endpoint* ep_create_ex(const EndpointConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                       EndpointOptions opts);

}  // namespace kvx
