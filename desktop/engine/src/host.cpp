// The in-process host: start and stop, the status and agent-name callbacks, the unattended password
// and the hosted session's end.
#include "quil/desktop/engine/host.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <korvex/engine.h>

#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/json/lossy.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/records/host/access_records.h"
#include "quil/records/host/session_events.h"

namespace quil::desktop {
namespace {


// A text handed over by the engine: bytes up to the NUL, invalid UTF-8 replaced; null gives "".
std::string engine_text(const char* text) { return text ? json::lossy_utf8(std::string_view(text)) : std::string(); }

std::string ascii_digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

}  // namespace

std::string host_security_event_json(const host::SecurityNote& note) {
  json::Value e = json::Object{};
  if (note.from && !note.from->empty()) e.set("from", *note.from);
  if (note.from_unverified && !note.from_unverified->empty()) e.set("from_unverified", *note.from_unverified);
  if (note.key && !note.key->empty()) e.set("key", *note.key);
  e.set("kind", note.kind);
  if (!note.subject || note.subject->empty())
    e.set("subject", nullptr);
  else
    e.set("subject", *note.subject);
  // A viewer without an id of its own is sent as 0.
  const std::string_view viewer_id = note.address ? std::string_view(*note.address) : std::string_view();
  if (viewer_id.find_first_not_of('0') == std::string_view::npos)
    e.set("address", nullptr);
  else
    e.set("address", viewer_id);
  return json::to_text(e);
}

std::optional<std::string> host_refusal_security_event(std::string_view text, bool password_locked) {
  auto note = host::security_note_of_refusal(text);
  if (!note) return std::nullopt;
  // The engine has no password because the one stored here could not be read: the attempt is told as
  // a password that could not be checked, not as one that is turned off.
  if (password_locked && note->kind == "password_stale") note->kind = "password_locked";
  return host_security_event_json(*note);
}

namespace {

bool all_zeros(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Splits at Unicode whitespace (the engine writes ASCII; the others are read too).
std::vector<std::string> split_whitespace(std::string_view s) {
  static const std::vector<std::string_view> wide = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                     "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t skip = 0;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) skip = 1;
    if (!skip && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const unsigned char d = static_cast<unsigned char>(s[i + 2]);
      if (d >= 0x80 && d <= 0x8A) skip = 3;  // U+2000..U+200A
    }
    for (auto w : wide)
      if (!skip && s.substr(i, w.size()) == w) skip = w.size();
    if (skip) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += skip;
    } else {
      cur.push_back(s[i++]);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::string> read_file_text(const std::filesystem::path& p, bool& missing) {
  std::error_code ec;
  missing = !std::filesystem::exists(p, ec);
  if (missing) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in || std::filesystem::is_directory(p, ec)) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

// A NUL-ended copy for the engine, wiped when it goes.
std::unique_ptr<SecretBytes> c_text(std::string_view s) {
  auto t = std::make_unique<SecretBytes>(s.data(), s.size());
  t->append("", 1);
  return t;
}
const char* c_ptr(const SecretBytes& s) { return reinterpret_cast<const char*>(s.data()); }

bool effective_rotating(const MainState& m) { return m.reported_mode < 2 ? m.reported_mode == 1 : m.rotating; }

void start_ticket_fetch(HostState& h) {
  if (h.ticket_fetch_running.exchange(true)) return;
  if (h.app.services)
    h.app.services->fetch_ticket_keys(h);
  else
    h.ticket_fetch_running.store(false);
}

}  // namespace

std::vector<std::string> native_all_perms() { return {"view", "input", "clipboard", "files"}; }

records::HostStatus native_host_snapshot(HostState& h) {
  records::HostStatus s;
  std::lock_guard lock(h.lock);
  const MainState& m = h.main;
  s.address = m.address;
  const bool rotating = effective_rotating(m);
  s.address_mode = rotating ? records::AddressMode::rotating : records::AddressMode::fixed;
  if (rotating) s.address_rotates_at = m.address_rotates_at;
  s.online = m.online;
  if (m.online) s.rtt_ms = m.rv_rtt_ms;
  s.incoming_mode = m.password ? records::IncomingMode::unattended : records::IncomingMode::on_request;
  if (m.password_locked) s.password_locked = true;
  s.accept_requests = m.accept_requests;
  s.allow_agents = m.allow_agents;
  s.session = m.session;
  s.host_key = h.host_key();
  if (!m.permanent_id.empty()) s.permanent_id = m.permanent_id;
  return s;
}

void native_emit_host(HostState& h) {
  if (!h.live.load()) return;
  h.app.emit("engine-host", records::host_status_text(native_host_snapshot(h)));
}

void host_ticket_keys_fetched(HostState& h, tl::expected<std::vector<host::TicketKey>, std::string> keys) {
  // A stopped host's state stays allocated: keys that come after its stop are dropped with nothing said.
  const auto running = [&h] { return h.live.load() && h.incoming_enabled.load(); };
  if (keys && running()) {
    host_with_main(h, [&](MainState& m) { m.ticket_keys = std::move(*keys); });
    if (incoming_refresh_locked(h) && running()) native_emit_host(h);
  }
  h.ticket_fetch_running.store(false);
}

void native_on_host_status(void* user, uint32_t kind, const char* raw) {
  if (!user) return;
  HostState& h = *static_cast<HostState*>(user);
  if (!h.live.load()) return;
  const std::string text = engine_text(raw);
  bool emit_host = true, fetch = false;
  std::optional<std::string> gone, security, ended;
  switch (kind) {
    case KVX_STATUS_REGISTERED: {
      std::lock_guard lock(h.lock);
      h.main.online = true;
      if (std::string digits = ascii_digits(text); !digits.empty()) h.main.permanent_id = std::move(digits);
      fetch = h.main.ticket_keys.empty();
      break;
    }
    case KVX_STATUS_RV_LOST: {
      std::lock_guard lock(h.lock);
      h.main.online = false;
      h.main.rv_rtt_ms.reset();
      break;
    }
    case KVX_STATUS_RV_RTT: {
      const std::optional<uint64_t> ms = host::plus_decimal_u64(text);
      std::lock_guard lock(h.lock);
      if (ms && *ms <= UINT32_MAX)
        h.main.rv_rtt_ms = static_cast<uint32_t>(*ms);
      else
        h.main.rv_rtt_ms.reset();
      break;
    }
    case KVX_STATUS_REQUEST_GONE: {
      if (h.app.incoming) h.app.incoming->incoming_window_reset();
      std::lock_guard lock(h.lock);
      h.main.ticket_material.reset();
      h.main.viewer_ticket.reset();
      if (h.main.head_req) {
        // "истекло": the engine's word for a request that ran out of time.
        json::Value e;
        e.set("type", "gone");
        e.set("req", *h.main.head_req);
        e.set("reason", text.find("истекло") != std::string::npos ? "timeout" : "cancelled");
        gone = json::to_text(e);
      }
      h.main.head_req.reset();
      break;
    }
    case KVX_STATUS_REFUSED: {
      bool locked = false;
      {
        std::lock_guard lock(h.lock);
        locked = h.main.password_locked;
      }
      security = host_refusal_security_event(text, locked);
      emit_host = false;
      break;
    }
    case KVX_STATUS_ADDRESS: {
      const std::vector<std::string> pieces = split_whitespace(text);
      const std::string digits = pieces.empty() ? std::string() : ascii_digits(pieces[0]);
      std::optional<uint64_t> at;
      if (pieces.size() > 1 && pieces[1] != "+" && pieces[1] != "-") at = host::plus_decimal_u64(pieces[1]);
      const bool rotates = at && *at != 0;
      std::lock_guard lock(h.lock);
      MainState& m = h.main;
      if (digits.empty() || all_zeros(digits)) {
        m.address.clear();
        m.reported_mode = 2;
      } else {
        m.address = digits;
        m.reported_mode = rotates ? 1 : 0;
      }
      if (rotates)
        m.address_rotates_at = records::time_rfc3339_utc(*at / 1000 + (*at % 1000 != 0));
      else
        m.address_rotates_at.reset();
      break;
    }
    case KVX_STATUS_ENDED: {
      // The session's end as the engine knows it, to the host's window ("@host" is the host's own
      // session among the views' ids); the status itself was sent when the session went down.
      emit_host = false;
      json::Value e = json::Object{};
      e.set("id", "@host");
      if (const std::string reason = session_end_reason(text); !reason.empty()) e.set("reason", reason);
      ended = json::compact_text(e);
      break;
    }
    default:
      emit_host = false;
  }
  // Events go out with the main lock released (the front end may call back at once).
  if (gone) h.app.emit("engine-incoming", *gone);
  if (security) h.app.emit("engine-security", *security);
  if (ended) h.app.emit("engine-session-ended", *ended);
  if (fetch) {
    bool empty = false;
    {
      std::lock_guard lock(h.lock);
      empty = h.main.ticket_keys.empty();
    }
    if (empty) start_ticket_fetch(h);
  }
  if (emit_host) native_emit_host(h);
}

int native_on_agent_name(void* user, const char* raw) {
  if (!user) return 0;
  HostState& h = *static_cast<HostState*>(user);
  if (!h.live.load()) return 0;
  const std::string text = engine_text(raw);
  {
    std::lock_guard lock(h.lock);
    if (h.main.session && h.main.session->is_object()) h.main.session->set("agent_name", text);
  }
  native_emit_host(h);
  return 0;
}

void native_send_control(HostState& h, std::string_view name, std::string_view value) {
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return;
  HostEngine* native = host_native(h);
  if (!native) return;
  sess_send_control(host_endpoint(native), std::string(name).c_str(), std::string(value).c_str());
}

// ---- Start and stop

namespace {

std::optional<host::Entry> owner_binding_for_host(HostState& h, std::string_view host_key) {
  bool missing = false;
  auto text = read_file_text(h.folder / "owner-bindings.json", missing);
  if (!text) return std::nullopt;
  auto bindings = host::owner_binding_load_json(*text);
  if (!bindings) return std::nullopt;
  auto account = host::owner_binding_find(*bindings, host_key);
  if (!account || !h.app.services || !h.app.services->signed_in_as(*account)) return std::nullopt;
  for (const host::Entry& e : bindings->entries)
    if (e.account_id == *account) return e;
  return std::nullopt;
}

}  // namespace

tl::expected<json::Value, std::string> native_start_host(Engine& engine, std::unique_ptr<RunningHost>& slot,
                                                         const std::filesystem::path& folder, host::Settings settings,
                                                         std::optional<SecretBytes> password,
                                                         std::shared_ptr<AssistanceRecord> record) {
  const App& app = engine.app;
  if (record) native_exit_reset(*record);
  // 1. Address mode: fixed for the agent edition unless the settings say otherwise.
  const std::string app_id = app.services ? app.services->app_id() : std::string();
  bool rotating = !(app_id.size() >= 6 && app_id.compare(app_id.size() - 6, 6, ".agent") == 0);
  const bool mode_set = settings.address_mode == "rotating" || settings.address_mode == "fixed";
  if (mode_set) rotating = *settings.address_mode == "rotating";

  // A remote-help host has no password of its own; for this computer's, none read may mean one locked away.
  const bool password_locked = !password && !record && app.services && app.services->secret_locked(kUnattendedPasswordEntry);

  // 3-6. The host files.
  std::vector<Pair> pairs;
  {
    bool missing = false;
    if (auto text = read_file_text(folder / "pairs.json", missing)) {
      pairs = host::pairs_from_json_text(*text);
    } else if (!missing) {
      native_log_line("app", "pairs unreadable (the file cannot be read): nobody comes back without «Принять»");
    }
  }
  std::optional<host::Grants> grants;
  {
    bool missing = false;
    if (auto text = read_file_text(folder / "device-grants.json", missing)) {
      if (auto g = host::grants_load_json(*text)) grants = std::move(*g);
    } else if (missing) {
      grants = host::grants_empty();
    }
  }
  std::vector<Block> blocked = native_load_blocked(folder);
  std::string permanent_id;
  {
    bool missing = false;
    if (auto text = read_file_text(folder / "id", missing)) {
      permanent_id = ascii_digits(*text);
      if (all_zeros(permanent_id)) permanent_id.clear();
    }
  }

  // 7. The host state, kept for the process's life (the engine holds its address).
  HostState& h = host_state_make(app, folder, record);
  {
    std::lock_guard lock(h.lock);
    MainState& m = h.main;
    m.rotating = rotating;
    m.address_mode_set = mode_set;
    m.accept_requests = settings.accept_requests;
    m.allow_agents = settings.allow_agents;
    m.known_viewers = std::move(settings.known_viewers);
    m.pairs = std::move(pairs);
    m.grants = std::move(grants);
    m.blocked = std::move(blocked);
    m.permanent_id = std::move(permanent_id);
    // A remote-help host checks its helper's ticket with the network keys its temporary identity
    // fetched: the person may be signed out, so no key fetch of the account would bring them.
    if (record) m.ticket_keys.assign(record->ticket_keys.begin(), record->ticket_keys.end());
    // A password holding a NUL, or longer than the engine keeps, is treated as none.
    if (password && password->view().find('\0') == std::string_view::npos &&
        password->size() <= KVX_MAX_PASSWORD_BYTES)
      m.password = *password;
    m.password_locked = password_locked;
  }

  // 8. The texts for the engine.
  auto running = std::make_unique<RunningHost>();
  running->state = &h;
  const ServerEndpoint relay = native_relay_address();
  auto folder_text = native_path_cstring(folder);
  if (!folder_text) {
    h.live.store(false);
    if (record) native_exit_set_ok(*record);
    return tl::unexpected(folder_text.error());
  }
  const std::string name = device_grants_host_name();
  for (const auto& [what, t] : {std::pair<const char*, const std::string*>{"relay host", &relay.host},
                               {"computer name", &name}, {"app version", &app.version}}) {
    if (auto at = t->find('\0'); at != std::string::npos) {
      h.live.store(false);
      if (record) native_exit_set_ok(*record);
      return tl::unexpected(std::string(what) + ": nul byte found in provided data at position: " + std::to_string(at));
    }
  }
  running->texts.push_back(c_text(relay.host));
  running->texts.push_back(c_text(*folder_text));
  running->texts.push_back(c_text(name));
  running->texts.push_back(c_text(app.version));
  {
    std::lock_guard lock(h.lock);
    if (h.main.password) {
      auto t = std::make_unique<SecretBytes>(*h.main.password);
      t->append("", 1);
      running->texts.push_back(std::move(t));
    }
  }

  // 9. The engine's records.
  HostConfig hc{};
  hc.rv_host = c_ptr(*running->texts[0]);
  hc.rv_port = relay.port;
  hc.data_dir = c_ptr(*running->texts[1]);
  hc.computer_name = c_ptr(*running->texts[2]);
  hc.app_version = c_ptr(*running->texts[3]);
  hc.password = running->texts.size() > 4 ? c_ptr(*running->texts[4]) : nullptr;
  hc.accept_requests = settings.accept_requests ? 1 : 0;
  hc.max_width = 1920;
  hc.user = &h;
  hc.on_event = native_on_host_status;
  hc.on_approve = nullptr;
  hc.on_session = native_on_session;
  hc.on_agent_name = native_on_agent_name;
  EngineCallbacks cbs{};
  cbs.size = sizeof(EngineCallbacks);
  cbs.slots = 4;
  cbs.user = &h;
  cbs.approve = incoming_publish_request;
  cbs.outcome = incoming_on_gone;

  // 11-12.
  HostEngine* leftover = nullptr;
  HostEngine* native = host_start_default(&hc, &cbs, incoming_admission, &h, &leftover);
  if (!native) {
    h.live.store(false);
    if (leftover) {
      (void)ep_stop(host_endpoint(leftover), 0);
      running->native = leftover;
      engine.retired_hosts.with([&](auto& list) { list.push_back(std::move(running)); });
      if (record) native_exit_set_stop_failed(*record);
      return tl::unexpected(std::string("assistance-native-stop-failed"));
    }
    if (record) native_exit_set_ok(*record);
    native_log_line("app", "the host did not start (its folder " + folder.string() + ")");
    return tl::unexpected(std::string("the engine did not start"));
  }
  running->native = native;

  // 13-15. The endpoint's key, then the handle published.
  // A remote-help host must answer under the identity the assistance was published with: a
  // different key would be one the helper's claim and the person's consent never named.
  uint8_t key[32];
  if (ep_public_key(host_endpoint(native), key) != 0 ||
      (record && !std::equal(record->host_key.begin(), record->host_key.end(), key))) {
    native_stop_running_host(engine, std::move(running));
    return tl::unexpected(std::string("assistance-identity-changed"));
  }
  const std::string host_key = hex_encode(key, sizeof key);
  h.set_host_key(host_key);
  {
    std::lock_guard lock(h.native_lock);
    h.native = native;
  }
  // 16. Requests wait for the app to show them; the owner's binding for this host.
  // A remote-help host's helper asks with the plain deadline: the person is waiting for that helper.
  // A remote-help host serves a temporary identity: no owner of this computer's book binds it.
  if (!record) {
    ep_set_request_hold(host_endpoint(native), 1);
    auto binding = owner_binding_for_host(h, host_key);
    std::lock_guard lock(h.lock);
    h.main.owner_binding = std::move(binding);
  }
  // 17-19.
  host_set_agent_allowed(native, settings.allow_agents ? 1 : 0);
  if (!native_apply_discovery_keys(h)) native_log_line("app", "discovery addressing could not be applied");
  native_push_blocked_keys(h);
  // 20-22.
  slot = std::move(running);
  start_ticket_fetch(h);
  return records::host_status_value(native_host_snapshot(h));
}

tl::expected<json::Value, std::string> native_host_start(Engine& engine, const HostElsewhere& elsewhere) {
  // The host lock for the whole start, the link's calls included.
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> tl::expected<json::Value, std::string> {
    if (assistance_in_progress(engine)) {
      // Remote help owns the host: only its own temporary host is answered.
      if (slot && slot->state && slot->state->assistance)
        return records::host_status_value(native_host_snapshot(*slot->state));
      return tl::unexpected(std::string("assistance-starting"));
    }
    if (slot) return records::host_status_value(native_host_snapshot(*slot->state));
    // Hosting needs no account: the engine registers this computer's address with the rendezvous
    // server on its own, and every request is still answered by the person here. Without an account
    // the returning viewers, grants and tickets simply stay empty.
    if (!engine.app.services) return tl::unexpected(std::string("signed_out"));
    if (elsewhere)
      if (auto there = elsewhere()) return std::move(*there);
    auto folder = native_data_dir(engine.app, "host");
    if (!folder) return tl::unexpected(folder.error());
    host::Settings settings = host_settings_load(*folder);
    std::optional<SecretBytes> password = engine.app.services->read_secret(kUnattendedPasswordEntry);
    return native_start_host(engine, slot, *folder, std::move(settings), std::move(password));
  });
}

void native_stop_running_host(Engine& engine, std::unique_ptr<RunningHost> running) {
  if (!running) return;
  HostState& h = *running->state;
  incoming_clear_queue(h);
  {
    std::lock_guard gate(h.gate);
    std::lock_guard lock(h.native_lock);
    h.native = nullptr;
  }
  AssistanceRecord* record = h.assistance.get();
  if (!running->native) {
    if (record) native_exit_set_ok(*record);
    return;
  }
  (void)ep_stop(host_endpoint(running->native), 0);
  if (host_stop(running->native) != 0) {
    engine.retired_hosts.with([&](auto& list) { list.push_back(std::move(running)); });
    if (record) native_exit_set_stop_failed(*record);
    return;
  }
  running->native = nullptr;
  running->texts.clear();  // wiped as they go
  if (record) native_exit_set_ok(*record);
}

void native_take_and_stop_host(Engine& engine) {
  std::unique_ptr<RunningHost> taken = engine.host.with([](std::unique_ptr<RunningHost>& slot) { return std::move(slot); });
  native_stop_running_host(engine, std::move(taken));
}

void native_host_stop(Engine& engine) { native_take_and_stop_host(engine); }

// ---- Password

tl::expected<void, std::string> set_unattended_password(HostState& h, std::optional<SecretBytes> password) {
  std::lock_guard gate(h.gate);
  HostEngine* native = host_native(h);
  if (!native || !h.live.load() || h.assistance) return tl::unexpected(std::string("host-unavailable"));
  // The engine keeps at most 127 bytes: a longer password would be cut there and never match here.
  if (password && (password->view().find('\0') != std::string_view::npos || password->size() > KVX_MAX_PASSWORD_BYTES))
    return tl::unexpected(std::string("invalid-password"));
  std::optional<SecretBytes> old;
  {
    std::lock_guard lock(h.lock);
    old = h.main.password;
  }
  const auto nul_ended = [](const SecretBytes& p) {
    SecretBytes t(p);
    t.append("", 1);
    return t;
  };
  if (password) {
    const SecretBytes t = nul_ended(*password);
    if (host_set_password(native, c_ptr(t)) != 0) return tl::unexpected(std::string("password-apply-failed"));
  } else if (host_set_password(native, nullptr) != 0) {
    return tl::unexpected(std::string("password-apply-failed"));
  }
  tl::expected<void, std::string> stored;
  if (!h.app.services) {
    stored = tl::unexpected(std::string("no credential store"));
  } else if (password) {
    stored = h.app.services->put_secret(kUnattendedPasswordEntry, *password);
  } else {
    stored = h.app.services->remove_secret(kUnattendedPasswordEntry);
  }
  if (stored) {
    {
      std::lock_guard lock(h.lock);
      h.main.password = std::move(password);
      h.main.password_locked = false;
    }
    return facts_apply_device_policy(h);
  }
  // The engine never keeps a password the store does not have: the old one back, or none at all.
  bool restored = false;
  if (old && old->size() <= KVX_MAX_PASSWORD_BYTES && old->view().find('\0') == std::string_view::npos) {
    const SecretBytes t = nul_ended(*old);
    restored = host_set_password(native, c_ptr(t)) == 0;
  } else if (!old) {
    restored = host_set_password(native, nullptr) == 0;
  }
  if (!restored) {
    (void)host_set_password(native, nullptr);
    {
      std::lock_guard lock(h.lock);
      h.main.password.reset();
    }
    (void)facts_apply_device_policy(h);
  }
  return tl::unexpected(stored.error());
}

void native_host_read_locked_password(Engine& engine) {
  auto running = native_running_host(engine);
  if (!running) return;
  HostState& h = **running;
  {
    std::lock_guard lock(h.lock);
    if (!h.main.password_locked) return;
  }
  if (!h.app.services) return;
  std::optional<SecretBytes> password = h.app.services->read_secret(kUnattendedPasswordEntry);
  if (!password && h.app.services->secret_locked(kUnattendedPasswordEntry)) return;  // still locked
  {
    std::lock_guard gate(h.gate);
    HostEngine* native = host_native(h);
    if (!native || !h.live.load() || h.assistance) return;
    // The store was read outside the gate: a password set meanwhile is newer than what was read.
    {
      std::lock_guard lock(h.lock);
      if (!h.main.password_locked) return;
    }
    const bool usable = password && password->view().find('\0') == std::string_view::npos &&
                        password->size() <= KVX_MAX_PASSWORD_BYTES;
    if (usable) {
      SecretBytes t(*password);
      t.append("", 1);
      if (host_set_password(native, c_ptr(t)) != 0) return;
    }
    {
      std::lock_guard lock(h.lock);
      if (usable) h.main.password = std::move(password);
      h.main.password_locked = false;
    }
    (void)facts_apply_device_policy(h);
  }
  native_emit_host(h);
}

tl::expected<void, std::string> native_set_unattended(Engine& engine, std::optional<SecretBytes> password) {
  auto h = native_running_host(engine);
  if (!h) return tl::unexpected(std::string("host-unavailable"));
  return set_unattended_password(**h, std::move(password));
}

// ---- The session's end

tl::expected<void, std::string> native_end_session(Engine& engine) {
  return engine.host.with([](std::unique_ptr<RunningHost>& slot) -> tl::expected<void, std::string> {
    if (!slot || !slot->native) return tl::unexpected(std::string("the host is not started"));
    host_end_session(slot->native);
    return {};
  });
}

tl::expected<void, std::string> native_end_session_if_current(Engine& engine, std::string_view instance,
                                                              std::string_view epoch) {
  const std::optional<uint64_t> id = host::plus_decimal_u64(epoch);
  if (!id || *id == 0) return tl::unexpected(std::string("invalid-session-epoch"));
  engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    if (slot && slot->native && !instance.empty() && slot->state->instance == instance)
      (void)sess_end_if_current(host_endpoint(slot->native), *id);
  });
  return {};
}

}  // namespace quil::desktop
