#include "quil/desktop/engine/host_state.h"

#include <algorithm>
#include <deque>

#include "quil/base/hex.h"
#include "quil/base/json/lossy.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/blocked.h"

namespace quil::desktop {
namespace {

// A native text field read up to its first NUL (or its end), invalid UTF-8 replaced.
std::string field_text(const char* field, size_t size) {
  const size_t n = std::find(field, field + size, '\0') - field;
  return json::lossy_utf8(std::string_view(field, n));
}

}  // namespace

HostState::HostState(App a, std::string inst, std::filesystem::path dir, std::shared_ptr<AssistanceRecord> assist)
    : app(std::move(a)), instance(std::move(inst)), folder(std::move(dir)), assistance(std::move(assist)) {}

void HostState::set_host_key(std::string key) {
  std::call_once(key_once_, [&] {
    host_key_ = std::move(key);
    key_set_.store(true, std::memory_order_release);
  });
}

std::optional<std::string> HostState::host_key() const {
  if (!key_set_.load(std::memory_order_acquire)) return std::nullopt;
  return host_key_;
}

HostState& host_state_make(App app, std::filesystem::path folder, std::shared_ptr<AssistanceRecord> assistance) {
  // The native engine keeps the address as callback user data and commands use it without a lock:
  // every state made stays here, reachable, until the process ends.
  static std::mutex arena_lock;
  static std::deque<std::unique_ptr<HostState>> arena;
  uint8_t id[16];
  random_bytes(id, sizeof id);
  auto state = std::make_unique<HostState>(std::move(app), hex_encode(id, sizeof id), std::move(folder),
                                           std::move(assistance));
  std::lock_guard lock(arena_lock);
  arena.push_back(std::move(state));
  return *arena.back();
}

HostEngine* host_native(HostState& h) {
  std::lock_guard lock(h.native_lock);
  return h.native;
}

tl::expected<HostState*, std::string> native_running_host(Engine& engine) {
  if (assistance_in_progress(engine)) return tl::unexpected(std::string("temporary_identity_busy"));
  HostState* state = engine.host.with([](auto& h) { return h ? h->state : nullptr; });
  if (!state) return tl::unexpected(std::string("the host is not started"));
  return state;
}

void native_incoming_fill(MainState& m) {
  if (!m.queue.empty()) {
    m.head_req = m.queue.front().req;
  } else {
    m.head_req.reset();
  }
  if (m.session) return;
  if (!m.queue.empty()) {
    const IncomingRequest& head = m.queue.front();
    const RequestInfo& info = head.info;
    m.viewer_ticket = head.ticket;
    TicketMaterial t;
    const size_t len = std::min<size_t>(info.extra_len, sizeof info.extra_data);
    t.bytes.assign(info.extra_data, info.extra_data + len);
    std::copy(std::begin(info.viewer_key), std::end(info.viewer_key), t.viewer_pk.begin());
    t.address = info.dialed;
    m.ticket_material = std::move(t);
    m.viewer_device = field_text(info.viewer_name, sizeof info.viewer_name);
    // The fingerprint is three groups of four digits: at most 16 bytes of the field are read.
    m.viewer_fingerprint = field_text(info.fingerprint, std::min<size_t>(16, sizeof info.fingerprint));
  } else if (!m.answered) {
    m.viewer_ticket.reset();
    m.ticket_material.reset();
    m.viewer_device.clear();
    m.viewer_fingerprint.clear();
  }
}

std::optional<BlockRecord> incoming_block_record(const MainState& m) {
  if (!m.ticket_material || m.viewer_fingerprint.empty()) return std::nullopt;
  std::optional<std::string> account;
  if (m.viewer_ticket) account = m.viewer_ticket->name;
  return BlockRecord{host::blocked_entry_new(m.viewer_fingerprint, m.ticket_material->viewer_pk, std::move(account),
                                             m.viewer_device, native_now_rfc3339()),
                     m.ticket_material->bytes};
}

}  // namespace quil::desktop
