#include "endpoint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "admission.h"
#include "app_calls.h"
#include "handshake_wire.h"
#include "log.h"
#include "net_thread.h"
#include "rate.h"
#include "session.h"
#include "video.h"

namespace kvx {
namespace {

constexpr char kAddressKeyLabel[] = "korvex address key v1.0";  // fixed in every build
static_assert(sizeof kAddressKeyLabel - 1 == 23);
constexpr uint64_t kRequestTimeoutUs = 75'000'000;

const char* text_or_null(const std::string& s, const char* original) { return original ? s.c_str() : nullptr; }

void copy_config(Endpoint* ep, const EndpointConfig& cfg) {
  ep->cfg = cfg;
  ep->rv_host = cfg.rv_host ? cfg.rv_host : "";
  ep->data_dir = cfg.data_dir ? cfg.data_dir : "";
  ep->node_name_text = cfg.node_name ? cfg.node_name : "";
  ep->cfg.rv_host = text_or_null(ep->rv_host, cfg.rv_host);
  ep->cfg.data_dir = text_or_null(ep->data_dir, cfg.data_dir);
  ep->cfg.node_name = text_or_null(ep->node_name_text, cfg.node_name);
  ep->cfg.password = nullptr;  // the host's copy lives in initial_password until hashed
  if (ep->cfg.rv_port == 0) ep->cfg.rv_port = kDefaultRvPort;
  // Cut to the hello's field at a character boundary: a host shows the name as it arrives.
  const size_t n = utf8_cut(ep->node_name_text.data(), ep->node_name_text.size(), kMaxNodeName);
  std::memcpy(ep->node_name, ep->node_name_text.data(), n);
  ep->node_name[n] = 0;
}

uint64_t read_node_id(const std::string& dir) {
  FILE* f = file_open_utf8((dir + "/id").c_str(), "rb");
  if (!f) return 0;
  unsigned long long id = 0;
  if (std::fscanf(f, "%llu", &id) != 1) id = 0;
  std::fclose(f);
  return id;
}

void take_settings(Endpoint* ep, EngineSettings settings) {
  ep->settings = std::move(settings);
  if (ep->settings.rv_keepalive_us) {
    ep->rv.keepalive_us = ep->settings.rv_keepalive_us;
    ep->rv.keepalive_set = 1;
  }
}

void wipe_keys(std::vector<uint8_t>& keys) {
  secure_zero(keys.data(), keys.size());
  keys.clear();
  keys.shrink_to_fit();
}

// Everything but the thread: what a failed creation and ep_destroy release.
void release(Endpoint* ep) {
  parts_destroy(ep);  // first: their threads may still wake the network socket
  for (SendQueue& q : ep->queues) queue_clear(q);
  blob_out_end(ep);
  video_slots_reset(ep);
  ep->io.reset();
  std::free(ep->history);
  std::free(ep->delivery);
  delete ep->out;
  ep->history = nullptr;
  ep->delivery = nullptr;
  ep->out = nullptr;
  wipe_keys(ep->rv.extra_keys);
  ep->rv.blocked_keys.clear();
  secure_zero(ep->rv.address_key, sizeof ep->rv.address_key);
  secure_zero(&ep->identity, sizeof ep->identity);
  secure_zero(&ep->pw, sizeof ep->pw);
  secure_zero(&ep->conn, sizeof ep->conn);
  for (RequestSlot& slot : ep->adm.slots) conn_wipe(slot.conn);
  secure_zero(ep->initial_password.data(), ep->initial_password.size());
  if (ep->holds_timer_resolution) timer_resolution(0);
  delete ep;
}

// A viewer on an IPv6-only network reaches IPv4 hosts through the network's NAT64 prefix.
void choose_nat64(Endpoint* ep, Nat64Prefix* out) {
  const std::string& fixed = ep->settings.nat64;
  if (!fixed.empty()) {
    if (nat64_parse_prefix(fixed.c_str(), out) != 0) log_print("ep", "KORVEX_NAT64=%s: not a prefix/len", fixed.c_str());
  } else if (ep->rv.resolved && !net_ipv4_reachable(ep->rv.server)) {
    if (nat64_discover(out) == 0) log_print("ep", "no route to IPv4 and no NAT64 in this network");
  }
  if (out->len) {
    uint8_t bytes[16];
    std::memcpy(bytes, out->addr, sizeof bytes);
    log_print("ep", "IPv4 through NAT64 %s/%d", quil::net::ip_text(Addr::v6(bytes)).c_str(), out->len);
  }
}

bool copy_keys(const uint8_t* keys, int count, int max, std::vector<uint8_t>* out) {
  if (static_cast<unsigned>(count) > static_cast<unsigned>(max) || (count != 0 && !keys)) return false;
  try {
    out->assign(keys, keys + static_cast<size_t>(count) * 32);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A viewer whose rendezvous name did not resolve at its creation (no network yet, say) tries again
// at each attempt, outside the lock: a lookup can take seconds.
void resolve_rendezvous_again(Endpoint* ep) {
  {
    Lock lock(ep->lock);
    if (!ep->is_viewer() || ep->rv.resolved || ep->rv_host.empty() || ep->stopping) return;
  }
  Addr found;
  if (net_resolve(ep->rv_host.c_str(), ep->cfg.rv_port, &found) != 0) {
    log_print("ep", "cannot resolve rendezvous %s", ep->rv_host.c_str());
    return;
  }
  Lock lock(ep->lock);
  if (ep->rv.resolved) return;
  ep->rv.server = found;
  ep->rv.resolved = 1;
  log_print("ep", "rendezvous %s found", ep->rv_host.c_str());
}

}  // namespace

void ep_report(Endpoint* ep, uint32_t kind, const char* format, ...) {
  // A turned-away viewer's report holds the words, a key's fingerprint, an IPv6 address and a
  // 32-byte name: 256 bytes could cut the name.
  char text[384];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  app_status(ep, kind, text);
}

void ep_wake(Endpoint* ep) {
  if (ep->io) ep->io->wake();
}

Endpoint* ep_create_ex(const EndpointConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                       EndpointOptions opts) {
  if (!cfg || (cfg->role != kRoleHost && cfg->role != kRoleViewer)) return nullptr;
  if (admit && cfg->role != kRoleHost) return nullptr;
  if (cbs && (cbs->size != sizeof(EngineCallbacks) || cbs->slots < 1 || cbs->slots > 4 || cfg->role != kRoleHost))
    return nullptr;
  if (crypto_ready() != 0) return nullptr;

  auto* ep = new (std::nothrow) Endpoint();
  if (!ep) return nullptr;
  copy_config(ep, *cfg);
  ep->adm.slot_count = cbs ? cbs->slots : 1;
  if (cbs) {
    ep->adm.cbs = *cbs;
    ep->adm.has_cbs = 1;
  }
  ep->adm.request_timeout_us = kRequestTimeoutUs;
  ep->adm.admit = admit;
  ep->adm.admit_user = admit_user;
  ep->adm.allow_agents = 1;

  // The identity. A path that would have to be cut is refused rather than written somewhere else.
  const std::string key_path = ep->data_dir + "/identity.key";
  if (ep->data_dir.empty() || key_path.size() > 511 || identity_load_or_create(key_path.c_str(), &ep->identity) != 0) {
    log_print("ep", "cannot load or create identity at %s", key_path.c_str());
    release(ep);
    return nullptr;
  }
  key_fingerprint(ep->identity.ed_public, ep->fingerprint);
  hmac_sha256(ep->rv.address_key, std::span<const uint8_t>(ep->identity.ed_secret, 32),
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kAddressKeyLabel), sizeof kAddressKeyLabel - 1));
  ep->rv.node_id = read_node_id(ep->data_dir);

  ep->history = static_cast<HistoryEntry*>(std::calloc(kRingEntries, sizeof(HistoryEntry)));
  ep->delivery = static_cast<DeliveryEntry*>(std::calloc(kRingEntries, sizeof(DeliveryEntry)));
  ep->out = new (std::nothrow) OutBatch;
  if (!ep->history || !ep->delivery || !ep->out) {
    release(ep);
    return nullptr;
  }
  take_settings(ep, opts.settings ? std::move(*opts.settings) : settings_read());
  ep->rv.reg_rtt_ms = -1;
  ep->rv.reported_rtt_ms = -1;

  sock_startup();
  if (ep->is_viewer() && !ep->rv_host.empty()) {
    if (net_resolve(ep->rv_host.c_str(), ep->cfg.rv_port, &ep->rv.server) == 0)
      ep->rv.resolved = 1;
    else
      log_print("ep", "cannot resolve rendezvous %s", ep->rv_host.c_str());
  }
  Nat64Prefix nat64;
  if (ep->is_viewer()) choose_nat64(ep, &nat64);

  if (opts.io) {
    ep->io = std::move(opts.io);
  } else {
    std::string error;
    ep->io = udp_io_open(&nat64, &error);
    if (!ep->io) {
      log_print("ep", "bind :%d: %s", 0, error.c_str());
      release(ep);
      return nullptr;
    }
  }
  ep->rv.bound_port = ep->io->local_port();

  if (ep->is_host() && cfg->password && *cfg->password) {
    if (std::strlen(cfg->password) > kMaxPasswordBytes) {
      log_print("ep", "session password longer than %zu bytes refused", kMaxPasswordBytes);
      release(ep);
      return nullptr;
    }
    ep->initial_password = cfg->password;
  }

  sess_reset(ep, clock_now_us());
  guard_reset(ep->adm.guard, clock_now_us());
  ep->pw.requested = ep->initial_password.empty() ? 0 : 1;
  transfer_part_attach(ep, ep->settings.fx_trace);  // -1: the endpoint runs without file transfer

  log_print("ep", "%s on udp/%u, key %s", ep->is_host() ? "host" : "viewer", static_cast<unsigned>(ep->rv.bound_port),
            ep->fingerprint);

  if (opts.start_thread) {
    try {
      ep->thread = std::thread([ep] { net_loop(ep); });
    } catch (const std::system_error&) {
      ep->stopping = 1;
      release(ep);
      return nullptr;
    }
  }
  return ep;
}

}  // namespace kvx

using namespace kvx;

extern "C" Endpoint* ep_create(const EndpointConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user) {
  return ep_create_ex(cfg, cbs, admit, admit_user, EndpointOptions{});
}

extern "C" Endpoint* ep_create_plain(const EndpointConfig* cfg) { return ep_create(cfg, nullptr, nullptr, nullptr); }

extern "C" int ep_stop(Endpoint* ep, int only_if_idle) {
  if (!ep) return -1;
  {
    Lock lock(ep->lock);
    if (only_if_idle && ep->up() && !ep->stopping) return 1;
    ep->stopping = 1;
    const uint64_t now = clock_now_us();
    ep_drop_requests(ep, kOutcomeWithdrawn, kReasonRefused, now);
    sess_close(ep, Closer::local, nullptr, now);
  }
  ep_wake(ep);
  return 0;
}

extern "C" int ep_destroy(Endpoint* ep) {
  if (!ep) return 0;
  if (ep->thread.joinable() && ep->thread.get_id() == std::this_thread::get_id()) return -1;
  ep_stop(ep, 0);
  if (ep->thread.joinable()) {
    try {
      ep->thread.join();
    } catch (const std::system_error&) {
      return -1;
    }
  }
  release(ep);
  return 0;
}

extern "C" int ep_with_lock(Endpoint* ep, void (*fn)(void*), void* arg) {
  if (!ep || !fn) return -1;
  Lock lock(ep->lock);
  if (ep->stopping) return -1;
  fn(arg);
  return 0;
}

extern "C" void ep_locked_call(Endpoint* ep, void (*fn)(void*), void* arg) {
  Lock lock(ep->lock);
  fn(arg);
}

extern "C" int ep_public_key(Endpoint* ep, uint8_t out[32]) {
  if (!out) return -1;
  std::memset(out, 0, 32);
  if (!ep) return -1;
  Lock lock(ep->lock);
  if (ep->stopping) return -1;
  std::memcpy(out, ep->identity.ed_public, 32);
  return 0;
}

extern "C" int identity_public_key(const char* dir, uint8_t out[32]) {
  if (!dir || !out || crypto_ready() != 0) return -1;
  IdentityKeys keys;
  if (identity_load_or_create((std::string(dir) + "/identity.key").c_str(), &keys) != 0) return -1;
  std::memcpy(out, keys.ed_public, 32);
  secure_zero(&keys, sizeof keys);
  return 0;
}

extern "C" int ep_has_password(Endpoint* ep) {
  if (!ep) return -1;
  Lock lock(ep->lock);
  if (ep->stopping) return -1;
  return ep->pw.has_password ? 1 : 0;
}

extern "C" int ep_change_password(Endpoint* ep, const char* text) {
  if (!ep || (text && std::strlen(text) > kMaxPasswordBytes)) return -1;
  uint64_t generation;
  {
    Lock lock(ep->lock);
    if (ep->stopping) return -1;
    generation = ++ep->pw.requested;
  }
  return ep_set_password(ep, text, generation);
}

extern "C" int ep_set_password(Endpoint* ep, const char* text, uint64_t generation) {
  // One limit on both sides: a viewer never sends more, so a longer password could never be given.
  if (!ep || (text && std::strlen(text) > kMaxPasswordBytes)) return -1;
  uint8_t salt[16] = {}, hash[32] = {};
  const bool has_text = text && *text;
  bool hashed = true;
  if (has_text) {  // argon2id takes time and 32 MiB: never under the lock
    random_bytes(salt, sizeof salt);
    hashed = password_hash(text, salt, kPasswordPasses, kPasswordMemoryKib, hash) == 0;
  }
  int rc;
  {
    Lock lock(ep->lock);
    if (ep->stopping) {
      rc = -1;
    } else {
      rc = hashed ? 0 : -1;
      PasswordState& pw = ep->pw;
      auto newest = [&] { return hashed && generation == pw.requested && generation > pw.installed; };
      if (newest()) {
        requests_end_password_logins(ep, clock_now_us());
        if (newest()) {  // a callback of the step above may have asked for another change
          pw.installed = generation;
          pw.has_password = has_text ? 1 : 0;
          std::memcpy(pw.salt, salt, sizeof salt);
          std::memcpy(pw.hash, hash, sizeof hash);
          pw.passes = kPasswordPasses;
          pw.memory_kib = kPasswordMemoryKib;
        }
      }
    }
  }
  secure_zero(salt, sizeof salt);
  secure_zero(hash, sizeof hash);
  return rc;
}

extern "C" void ep_set_allow_agents(Endpoint* ep, int allow) {
  if (!ep) return;
  Lock lock(ep->lock);
  ep->adm.allow_agents = allow ? 1 : 0;
}

extern "C" void ep_set_accept_requests(Endpoint* ep, int accept) {
  if (!ep) return;
  Lock lock(ep->lock);
  ep->cfg.accept_requests = static_cast<uint32_t>(accept);
}

extern "C" int ep_set_blocked_keys(Endpoint* ep, const uint8_t* keys, int count) {
  if (!ep) return -1;
  std::vector<uint8_t> copy;
  if (!copy_keys(keys, count, kMaxBlockedKeys, &copy)) return -1;
  {
    Lock lock(ep->lock);
    ep->rv.blocked_keys.swap(copy);
    requests_end_blocked(ep, clock_now_us());
  }
  ep_wake(ep);
  return 0;
}

extern "C" int ep_set_address_keys(Endpoint* ep, int rotating, const uint8_t* keys, int count) {
  if (!ep) return -1;
  std::vector<uint8_t> copy;
  if (!copy_keys(keys, count, kMaxAddressKeys, &copy)) return -1;
  {
    Lock lock(ep->lock);
    wipe_keys(ep->rv.extra_keys);
    ep->rv.extra_keys.swap(copy);
    const int mode = rotating ? 1 : 0;
    if (mode != ep->rv.rotating) ep->rv.registered_minute = 0;
    ep->rv.rotating = mode;
    ep->rv.reregister = 1;
    ep->rv.minutes_unsent = 1;
    ep->rv.last_minute_reg = 0;
    rv_report_address(ep);
  }
  ep_wake(ep);
  return 0;
}

extern "C" int ep_connect(Endpoint* ep, const ConnectRequest* req) {
  if (!ep || !req || req->request_len > 128 || req->extra_len > 256) return -1;
  if (req->password && std::strlen(req->password) > kMaxPasswordBytes) return -1;  // never cut, never booked
  if ((req->request_len && !req->request_data) || (req->extra_len && !req->extra_data)) return -1;
  resolve_rendezvous_again(ep);
  {
    Lock lock(ep->lock);
    if (!ep->rv.resolved || sess_begin(ep, req->password, req->password_probe != 0, clock_now_us()) != 0) return -1;
    ConnRecord& c = ep->conn;
    if (req->request_len) std::memcpy(c.request_data, req->request_data, req->request_len);
    c.request_len = static_cast<uint32_t>(req->request_len);
    if (req->extra_len) std::memcpy(c.extra_data, req->extra_data, req->extra_len);
    c.extra_len = static_cast<uint32_t>(req->extra_len);
    c.host_key_given = req->host_key != nullptr;
    if (req->host_key) std::memcpy(c.host_key, req->host_key, 32);
    c.dialed = req->address;
    c.state = kStateLookingUp;
    c.lookup_count = 0;
    c.last_lookup_tx = 0;
    ep_report(ep, KVX_STATUS_LOOKING_UP, "поиск удалённого места…");
  }
  ep_wake(ep);
  return 0;
}
