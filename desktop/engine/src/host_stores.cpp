#include "quil/desktop/engine/host_stores.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <korvex/engine.h>

#include "quil/base/atomic_file.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/owner_binding.h"

namespace quil::desktop {
namespace {

enum class FileRead { ok, missing, unreadable };

FileRead read_text(const std::filesystem::path& path, std::string& text, std::string& error) {
  auto bytes = read_file(path.string());
  if (!bytes) {
    if (bytes.error().code == ENOENT) return FileRead::missing;
    error = bytes.error().message;
    return FileRead::unreadable;
  }
  text.assign(bytes->begin(), bytes->end());
  return FileRead::ok;
}

// Moves a file that does not read as its records out of the way of the next save.
void set_aside(const std::filesystem::path& path, const std::string& why) {
  const std::filesystem::path aside = path.string() + ".damaged";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  const std::string name = path.filename().string();
  if (ec)
    native_log_line("app", name + " damaged (" + why + ") and could not be set aside: " + ec.message());
  else
    native_log_line("app", name + " damaged (" + why + "): kept as " + aside.filename().string());
}

template <class T, class Parse, class Fix>
std::vector<T> load_list(const std::filesystem::path& path, std::string_view unreadable_line, Parse read, Fix fix) {
  std::string text, error;
  switch (read_text(path, text, error)) {
    case FileRead::missing:
      return {};
    case FileRead::unreadable: {
      std::string line(unreadable_line);
      line.replace(line.find("{}"), 2, error);
      native_log_line("app", line);
      return {};
    }
    case FileRead::ok:
      break;
  }
  auto records = read(text);
  if (!records) {
    set_aside(path, records.error().message());
    return {};
  }
  return fix(std::move(*records));
}

std::mutex& settings_store_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<ReturningViewer> pairs_returning_view(const std::vector<Pair>& list) {
  std::vector<ReturningViewer> out;
  for (const Pair& p : list) out.push_back({p.id, p.name, p.device, p.since});
  return out;
}

std::vector<BlockedViewer> blocked_list_view(const std::vector<Block>& list) {
  std::vector<BlockedViewer> out;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    out.push_back({it->id, it->account ? *it->account : it->device, it->device, it->since, it->reported});
  return out;
}

std::vector<std::string> service_clone_text_list(const std::vector<Block>& list) {
  std::vector<std::string> out;
  for (const Block& b : list) out.push_back(b.key);
  return out;
}

std::vector<Pair> native_load_pairs(const std::filesystem::path& folder) {
  return load_list<Pair>(
      folder / "pairs.json", "pairs unreadable ({}): nobody comes back without «Принять»",
      [](std::string_view t) { return host::pair_records_from_json_text(t); },
      [](std::vector<Pair> read) {
        host::PairList pairs;
        for (Pair& p : read)
          if (host::pairs_key_from_hex(p.secret)) host::pairs_upsert(pairs, std::move(p));
        return pairs;
      });
}

std::vector<Block> native_load_blocked(const std::filesystem::path& folder) {
  return load_list<Block>(
      folder / "blocked.json", "blocked list unreadable ({})",
      [](std::string_view t) { return host::block_records_from_json_text(t); },
      [](std::vector<Block> read) { return host::blocked_normalize(std::move(read)); });
}

void native_save_pairs(HostState& host) {
  const std::string text = host_with_main(host, [](MainState& m) { return host::pairs_to_json_text(m.pairs); });
  if (auto w = facts_write_atomic(host.folder / "pairs.json", text); !w) {
    native_log_line("app", "pairs not saved: " + w.error());
    return;
  }
  if (host.live.load() && !host.assistance) facts_spawn_policy_refresh(host);
}

void native_save_blocked(HostState& host) {
  const std::string text = host_with_main(host, [](MainState& m) { return host::blocked_list_to_json(m.blocked); });
  if (auto w = facts_write_atomic(host.folder / "blocked.json", text); !w)
    native_log_line("app", "blocked list not saved: " + w.error());
}

void native_push_blocked_keys(HostState& host) {
  HostEngine* native = host_native(host);
  if (!native) return;
  std::vector<Key32> keys = host_with_main(host, [](MainState& m) { return host::blocked_viewer_keys(m.blocked); });
  std::vector<uint8_t> flat;
  flat.reserve(keys.size() * 32);
  for (const Key32& k : keys) flat.insert(flat.end(), k.begin(), k.end());
  (void)ep_set_blocked_keys(host_endpoint(native), flat.data(), static_cast<int>(keys.size()));
}

tl::expected<void, std::string> native_apply_discovery_keys(HostState& host) {
  HostEngine* native = host_native(host);
  if (!native) return tl::unexpected(std::string("host-unavailable"));
  // An assistance host answers only at its assistance's own address key, which the assistance
  // record hands over, under rotating addresses; it never takes this computer's pair or owner secrets.
  if (host.assistance) {
    if (ep_set_address_keys(host_endpoint(native), 1, host.assistance->discovery_key.data(), 1) != 0)
      return tl::unexpected(std::string("host-unavailable"));
    return {};
  }
  struct Keys {
    std::vector<Key32> keys;
    bool rotating = false;
    std::string error;
  };
  Keys k = host_with_main(host, [](MainState& m) {
    Keys out{host::pairs_discovery_keys(m.pairs), m.rotating, {}};
    if (m.owner_binding) {
      auto secret = host::is_hex64(m.owner_binding->secret) ? host::pairs_key_from_hex(m.owner_binding->secret)
                                                            : std::nullopt;
      if (!secret) {
        out.error = "invalid-owner-binding";
        return out;
      }
      if (std::find(out.keys.begin(), out.keys.end(), *secret) == out.keys.end()) out.keys.push_back(*secret);
    }
    if (out.keys.size() > host::kMaxPairs) out.error = "discovery-capacity";
    return out;
  });
  if (!k.error.empty()) return tl::unexpected(k.error);
  std::vector<uint8_t> flat;
  for (const Key32& key : k.keys) flat.insert(flat.end(), key.begin(), key.end());
  if (ep_set_address_keys(host_endpoint(native), k.rotating ? 1 : 0, flat.data(), static_cast<int>(k.keys.size())) !=
      0)
    return tl::unexpected(std::string("host-unavailable"));
  return {};
}

namespace {

void after_pairs_removed(HostState& host) {
  native_save_pairs(host);
  if (!native_apply_discovery_keys(host)) native_log_line("app", "discovery addressing could not be applied");
}

bool same_blocks(const std::vector<Block>& a, const std::vector<Block>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Block& x, const Block& y) {
    return x.id == y.id && x.key == y.key && x.viewer_pk == y.viewer_pk && x.account == y.account &&
           x.device == y.device && x.since == y.since && x.reported == y.reported;
  });
}

}  // namespace

void native_set_blocks(HostState& host, std::vector<Block> list) {
  list = host::blocked_normalize(std::move(list));
  std::optional<std::vector<std::string>> added = host_with_main(host, [&](MainState& m) {
    std::optional<std::vector<std::string>> out;
    if (same_blocks(m.blocked, list)) return out;
    out.emplace();
    for (const Block& b : list) {
      const bool known = std::any_of(m.blocked.begin(), m.blocked.end(), [&](const Block& o) { return o.key == b.key; });
      if (!known) out->push_back(b.key);
    }
    m.blocked = std::move(list);
    return out;
  });
  if (!added) return;
  native_save_blocked(host);
  native_push_blocked_keys(host);
  const bool removed = host_with_main(host, [&](MainState& m) {
    bool any = false;
    for (const std::string& key : *added) any |= host::pairs_remove_key(m.pairs, key);
    return any;
  });
  if (removed) after_pairs_removed(host);
  host.app.emit("engine-blocked", "null");
}

void native_block_now(HostState& host, Block block) {
  host_with_main(host, [&](MainState& m) { host::blocked_upsert(m.blocked, std::move(block)); });
  native_push_blocked_keys(host);
}

void native_block_kept(HostState& host, const std::string& key, std::optional<BlockComplaint> complaint) {
  native_save_blocked(host);
  if (host_with_main(host, [&](MainState& m) { return host::pairs_remove_key(m.pairs, key); }))
    after_pairs_removed(host);
  if (complaint) engine_blocked_complaint_task(host, key, std::move(*complaint));
  host.app.emit("engine-blocked", "null");
}

void native_add_block(HostState& host, Block block, std::optional<BlockComplaint> complaint) {
  const std::string key = block.key;
  native_block_now(host, std::move(block));
  native_block_kept(host, key, std::move(complaint));
}

void engine_blocked_complaint_task(HostState& host, std::string key, BlockComplaint complaint) {
  if (!host.app.services) {
    native_log_line("app", "the complaint did not reach the service: no account service");
    return;
  }
  // The host state is never released, so the completion may come after the host stopped.
  host.app.services->report_abuse(
      std::move(complaint.request_data), std::move(complaint.claimed),
      [&host, key = std::move(key)](tl::expected<void, std::string> sent) {
        if (!sent) {
          native_log_line("app", "the complaint did not reach the service: " + sent.error());
          return;
        }
        const bool listed = host_with_main(host, [&](MainState& m) {
          bool found = false;
          for (Block& b : m.blocked)
            if (b.key == key) {
              b.reported = true;
              found = true;
            }
          return found;
        });
        if (!listed) return;
        native_save_blocked(host);
        host.app.emit("engine-blocked", "null");
      });
}

host::Settings host_settings_load(const std::filesystem::path& folder) {
  std::lock_guard store(settings_store_lock());
  host::Settings defaults;
  defaults.accept_requests = true;
  std::string text, error;
  switch (read_text(folder / "settings.json", text, error)) {
    case FileRead::missing:
      return defaults;
    case FileRead::unreadable:
      native_log_line("app", "settings unreadable (" + error + "): requests off until switched on");
      defaults.accept_requests = false;
      return defaults;
    case FileRead::ok:
      break;
  }
  auto read = host::settings_from_json_text(text);
  if (!read) {
    native_log_line("app", "settings damaged (" + read.error().message() + "): requests off until switched on");
    defaults.accept_requests = false;
    return defaults;
  }
  return *read;
}

tl::expected<void, std::string> host_settings_save(HostState& host) {
  std::lock_guard store(settings_store_lock());
  std::optional<host::Settings> snapshot = host_with_main(host, [&](MainState& m) -> std::optional<host::Settings> {
    if (!host_native(host)) return std::nullopt;
    host::Settings s;
    s.accept_requests = m.accept_requests;
    s.allow_agents = m.allow_agents;
    s.known_viewers = m.known_viewers;
    if (m.address_mode_set) s.address_mode = m.rotating ? "rotating" : "fixed";
    return s;
  });
  if (!snapshot) return {};
  return facts_write_atomic(host.folder / "settings.json", host::settings_to_json_text(*snapshot));
}

}  // namespace quil::desktop
