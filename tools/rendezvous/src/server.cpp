#include "quil/rendezvous/server.h"

#include <sodium.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "quil/base/hkdf.h"
#include "quil/base/random.h"
#include "quil/base/secure.h"
#include "rv_wire.h"

namespace quil::rendezvous {
namespace rv = kvx::rv;

namespace {

using Key = std::array<uint8_t, 32>;

Key key_of(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

bool same16(const uint8_t* a, const uint8_t* b) {
  return quil::equal_ct(std::span<const uint8_t>(a, 16), std::span<const uint8_t>(b, 16));
}

constexpr uint64_t kMinId = 100'000'000;
constexpr uint64_t kMaxId = 999'999'999;
constexpr uint64_t kCookieEpochUs = 30'000'000;  // a cookie stays good for one to two epochs
constexpr uint64_t kSweepUs = 1'000'000;
constexpr uint64_t kWindowUs = 60'000'000;
constexpr uint64_t kUnregisteredLifeUs = 120'000'000;
constexpr size_t kMaxHosts = 100'000;
constexpr size_t kMaxBindings = 8192;
constexpr size_t kMaxWindows = 65'536;

struct Host {
  Key key{};
  uint8_t latest[16] = {};
  uint8_t previous[16] = {};
  bool has_token = false;
  bool has_previous = false;
  uint64_t id = 0;
  bool registered = false;
  Addr seen;
  rv::AddrList addrs;
  std::string name;
  uint16_t rtt_ms = rv::kRttUnknown;
  uint64_t created_us = 0;
  uint64_t last_heard_us = 0;
  bool has_minutes = false;
  bool rotating = false;
  uint32_t minute = 0;
  std::vector<uint32_t> minute_addrs;  // what it holds in the minute table
};

// One address of a minute registration: whose, which of its keys, for which minute.
struct MinuteOwner {
  Key key;
  int key_index;
  int64_t minute;
};

struct Side {
  bool bound = false;
  Addr addr;
  double tokens = 0;
  uint64_t refill = 0;
};

// Both ends of one connection through the relay: side 0 the host, side 1 the viewer.
struct Binding {
  Side side[2];
  uint16_t rate_kbps = 0;
  uint64_t last_active = 0;
};

struct Window {
  uint64_t start = 0;
  uint32_t count = 0;
};

std::string addr_text(const Addr& a) { return quil::net::ip_text(a) + ":" + std::to_string(a.port); }

int path_index(Path p) { return static_cast<int>(p); }

}  // namespace

const char* path_name(Path p) {
  switch (p) {
    case Path::in:
      return "in";
    case Path::out:
      return "out";
    case Path::host_to_viewer:
      return "h2v";
    case Path::viewer_to_host:
      return "v2h";
  }
  return "?";
}

std::optional<Path> parse_path(std::string_view name) {
  for (int i = 0; i < kPaths; ++i)
    if (name == path_name(static_cast<Path>(i))) return static_cast<Path>(i);
  return std::nullopt;
}

struct Server::Impl {
  ServerConfig cfg;
  quil::Clock* clock;
  mutable std::mutex mu;
  uint8_t secret[32];
  std::map<Key, Host> hosts;
  std::unordered_map<uint64_t, Key> ids;  // an id stays with its key while the server runs
  std::unordered_multimap<uint32_t, MinuteOwner> minutes;
  std::unordered_map<uint64_t, Binding> bindings;
  std::unordered_map<uint32_t, Window> lookup_windows, presence_windows, new_key_windows;
  std::vector<ImpairedLink> links;
  std::vector<Outgoing> ready;
  ServerStats stats;
  uint64_t last_sweep = 0;

  Impl(ServerConfig c, quil::Clock* k) : cfg(std::move(c)), clock(k) {
    if (sodium_init() < 0) std::abort();  // the process cannot work without its crypto library
    quil::random_bytes(secret, sizeof secret);
    const uint64_t seed = cfg.seed ? cfg.seed : quil::random_u64();
    for (int i = 0; i < kPaths; ++i) {
      links.emplace_back(seed + static_cast<uint64_t>(i));
      links.back().set(cfg.impair[i]);
    }
  }
  ~Impl() { quil::secure_zero(secret, sizeof secret); }

  uint64_t mono() const { return clock ? clock->mono_us() : quil::mono_us(); }
  uint64_t wall_ms() const {
    const int64_t ms = static_cast<int64_t>((clock ? clock->wall_us() : quil::wall_us()) / 1000) + cfg.clock_offset_ms;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
  }
  uint32_t minute() const { return static_cast<uint32_t>(wall_ms() / rv::kMinuteMs); }

  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!cfg.log) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    cfg.log(line);
  }

  void send(Path p, const Addr& to, const uint8_t* d, size_t n) {
    if (n == 0) return;
    ImpairedLink& link = links[static_cast<size_t>(path_index(p))];
    std::vector<uint8_t> bytes(d, d + n);
    if (link.get().active())
      link.push(mono(), to, std::move(bytes));
    else
      ready.push_back(Outgoing{to, std::move(bytes)});
  }

  bool online(const Host& h, uint64_t now) const {
    return h.registered && now - h.last_heard_us <= cfg.host_timeout_ms * 1000;
  }

  // A window of one minute per source address; true when this one is over the limit.
  bool over_limit(std::unordered_map<uint32_t, Window>& windows, const Addr& from, uint32_t per_minute, uint64_t now) {
    if (windows.size() >= kMaxWindows) windows.clear();
    Window& w = windows[from.v4_net()];
    if (w.count == 0 || now - w.start >= kWindowUs) w = Window{now, 0};
    return ++w.count > per_minute;
  }

  void sweep(uint64_t now) {
    if (now - last_sweep < kSweepUs) return;
    last_sweep = now;
    for (auto it = bindings.begin(); it != bindings.end();) {
      if (now - it->second.last_active > cfg.relay_idle_ms * 1000) {
        log("relay %016llx: idle, dropped", static_cast<unsigned long long>(it->first));
        it = bindings.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = hosts.begin(); it != hosts.end();) {
      // A key that said hello and never registered holds no id; forget it after a while.
      if (!it->second.registered && now - it->second.created_us > kUnregisteredLifeUs)
        it = hosts.erase(it);
      else
        ++it;
    }
  }

  // The host of a key, made when the key is new. Each new key holds a place in the table for
  // minutes before it registers, so one sender may bring only so many a minute and cannot lock
  // other hosts out; known keys are always found.
  Host* host_for(const uint8_t* key, const Addr& from, uint64_t now) {
    const Key k = key_of(key);
    auto it = hosts.find(k);
    if (it != hosts.end()) return &it->second;
    if (over_limit(new_key_windows, from, cfg.new_keys_per_minute, now)) {
      ++stats.new_keys_limited;
      return nullptr;
    }
    if (hosts.size() >= kMaxHosts) {
      drop();
      return nullptr;
    }
    Host& h = hosts[k];
    h.key = k;
    h.created_us = now;
    return &h;
  }

  bool token_ok(const Host& h, const uint8_t* token) const {
    return h.has_token && (same16(h.latest, token) || (h.has_previous && same16(h.previous, token)));
  }

  // The next token: the latest one stays good as the previous one.
  void rotate_token(Host& h) {
    if (h.has_token) {
      std::memcpy(h.previous, h.latest, 16);
      h.has_previous = true;
    }
    quil::random_bytes(h.latest, 16);
    h.has_token = true;
  }

  // The hello answer: a fresh token for whoever holds this key, sent to where the message came from.
  void challenge(Host& h, const Addr& to) {
    rotate_token(h);
    uint8_t dg[32];
    send(Path::out, to, dg, rv::build_challenge(dg, sizeof dg, h.latest));
  }

  bool minute_live(const MinuteOwner& o, int64_t minute, uint64_t now) const {
    if (o.minute + 2 < minute || o.minute > minute + 2) return false;
    auto it = hosts.find(o.key);
    return it != hosts.end() && online(it->second, now);
  }

  // True when another key's live minute registration holds the address.
  bool minute_taken_by_other(uint32_t addr, const Key& key, int64_t minute, uint64_t now) const {
    auto [b, e] = minutes.equal_range(addr);
    for (auto it = b; it != e; ++it)
      if (it->second.key != key && minute_live(it->second, minute, now)) return true;
    return false;
  }

  bool is_live_minute_address(uint64_t addr, uint64_t now) const {
    if (addr > UINT32_MAX) return false;
    auto [b, e] = minutes.equal_range(static_cast<uint32_t>(addr));
    for (auto it = b; it != e; ++it)
      if (minute_live(it->second, minute(), now)) return true;
    return false;
  }

  // The host keeps the id it asks for when that id is nine digits, nobody else's and not a live
  // minute address; otherwise it gets a new one.
  uint64_t give_id(uint64_t wanted, const Key& key, uint64_t now) {
    auto free_for = [&](uint64_t id) {
      auto it = ids.find(id);
      return (it == ids.end() || it->second == key) && !is_live_minute_address(id, now);
    };
    uint64_t id = wanted;
    if (id < kMinId || id > kMaxId || !free_for(id)) {
      do {
        id = kMinId + quil::random_below(static_cast<uint32_t>(kMaxId - kMinId + 1));
      } while (!free_for(id));
    }
    ids[id] = key;
    return id;
  }

  void make_ticket(uint64_t conn_id, uint8_t role, uint8_t out[32]) {
    out[0] = 1;
    out[1] = role;
    kvx::put_u32(out + 2, static_cast<uint32_t>(wall_ms() / 1000 + cfg.ticket_lifetime_s));
    kvx::put_u16(out + 6, cfg.relay_rate_kbps);
    ticket_tag(conn_id, out, out + 8);
  }

  void ticket_tag(uint64_t conn_id, const uint8_t head[8], uint8_t tag[24]) const {
    uint8_t msg[13 + 8 + 8];
    std::memcpy(msg, "relay ticket:", 13);
    std::memcpy(msg + 13, head, 8);
    kvx::put_u64(msg + 21, conn_id);
    uint8_t mac[32];
    quil::hmac_sha256(mac, std::span<const uint8_t>(secret, 32), std::span<const uint8_t>(msg, sizeof msg));
    std::memcpy(tag, mac, 24);
  }

  bool ticket_ok(uint64_t conn_id, uint8_t role, const uint8_t t[32], bool fresh) const {
    uint8_t tag[24];
    ticket_tag(conn_id, t, tag);
    if (t[0] != 1 || t[1] != role ||
        !quil::equal_ct(std::span<const uint8_t>(tag, 24), std::span<const uint8_t>(t + 8, 24)))
      return false;
    return !fresh || wall_ms() / 1000 <= kvx::get_u32(t + 2);
  }

  // Proves that a prober receives at the address it sends from: only what reached it comes back.
  void cookie(uint64_t conn_id, uint8_t role, const Addr& from, uint64_t epoch, uint8_t out[16]) const {
    uint8_t msg[13 + 8 + 1 + 4 + 2 + 8];
    std::memcpy(msg, "relay cookie:", 13);
    kvx::put_u64(msg + 13, conn_id);
    msg[21] = role;
    std::memcpy(msg + 22, from.ip, 4);
    kvx::put_u16(msg + 26, from.port);
    kvx::put_u64(msg + 28, epoch);
    uint8_t mac[32];
    quil::hmac_sha256(mac, std::span<const uint8_t>(secret, 32), std::span<const uint8_t>(msg, sizeof msg));
    std::memcpy(out, mac, 16);
  }

  // ---- the messages ------------------------------------------------------------------------------

  void on_hello(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    rv::Hello h;
    if (!rv::parse_hello(d, n, &h) || h.version != 1) return drop();
    Host* host = host_for(h.key, from, now);
    if (!host) return;
    ++stats.hellos;
    challenge(*host, from);
  }

  void on_register(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    rv::Registration r;
    if (!rv::parse_registration(d, n, &r)) return drop();
    auto it = hosts.find(key_of(r.key));
    if (it == hosts.end() || !token_ok(it->second, r.token)) {
      ++stats.bad_tokens;
      if (Host* h = host_for(r.key, from, now)) challenge(*h, from);
      return;
    }
    if (crypto_sign_verify_detached(r.sig, d + rv::kFrame, r.signed_len, r.key) != 0) {
      ++stats.bad_signatures;
      log("registration from %s: bad signature", addr_text(from).c_str());
      return;
    }
    Host& h = it->second;
    const bool first = !h.registered;
    if (h.id == 0) h.id = give_id(r.id, h.key, now);
    h.registered = true;
    h.seen = from;
    h.addrs = r.addrs;
    h.name = r.name;
    h.rtt_ms = r.rtt_ms;
    h.last_heard_us = now;
    rotate_token(h);
    ++stats.registrations;

    rv::Registered ans;
    ans.id = h.id;
    ans.seen = from;
    std::memcpy(ans.token, h.latest, 16);
    ans.has_extra = true;
    ans.flags = static_cast<uint8_t>((cfg.keeps_minutes ? rv::kFlagKeepsMinutes : 0) |
                                     (cfg.keeps_minutes && h.has_minutes && h.minute == minute() ? rv::kFlagHoldsMinute : 0));
    ans.server_ms = wall_ms();
    ans.has_echo = true;  // the answer names the registration it answers
    std::memcpy(ans.echo, r.token, 16);
    uint8_t dg[96];
    send(Path::out, from, dg, rv::build_registered(dg, sizeof dg, ans));
    if (first)
      log("host %09llu \"%s\" registered from %s", static_cast<unsigned long long>(h.id), h.name.c_str(),
          addr_text(from).c_str());
  }

  void on_minutes(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    auto m = std::make_unique<rv::MinuteRegistration>();
    if (!cfg.keeps_minutes || !rv::parse_minute_registration(d, n, m.get())) return drop();
    auto it = hosts.find(key_of(m->key));
    if (it == hosts.end() || !it->second.registered || !token_ok(it->second, m->token)) {
      ++stats.bad_tokens;
      if (Host* h = host_for(m->key, from, now)) challenge(*h, from);
      return;
    }
    if (crypto_sign_verify_detached(m->sig, d + rv::kFrame, m->signed_len, m->key) != 0) {
      ++stats.bad_signatures;
      return;
    }
    Host& h = it->second;
    h.last_heard_us = now;
    ++stats.minute_registrations;
    for (uint32_t a : h.minute_addrs) {
      auto [b, e] = minutes.equal_range(a);
      for (auto o = b; o != e;) o = o->second.key == h.key ? minutes.erase(o) : std::next(o);
    }
    h.minute_addrs.clear();

    rv::MinuteAnswer ans;
    ans.minute = m->minute;
    ans.count = m->key_count;
    std::unordered_map<uint32_t, int> mine;  // addresses of this message: which key has each
    int taken = 0;
    for (int k = 0; k < m->key_count; ++k) {
      for (int col = 0; col < 3; ++col) {
        const uint32_t a = m->addrs[k][col];
        if (a == 0) continue;
        const int64_t em = static_cast<int64_t>(m->minute) - 1 + col;
        auto own = mine.find(a);
        if (ids.count(a) || (own != mine.end() && own->second != k) || minute_taken_by_other(a, h.key, em, now)) {
          ans.set_taken(k, col);
          ++taken;
          continue;
        }
        mine.emplace(a, k);
        minutes.emplace(a, MinuteOwner{h.key, k, em});
        h.minute_addrs.push_back(a);
      }
    }
    stats.collisions += static_cast<uint64_t>(taken);
    h.has_minutes = true;
    h.rotating = m->rotating != 0;
    h.minute = m->minute;
    uint8_t dg[64];
    send(Path::out, from, dg, rv::build_minute_answer(dg, sizeof dg, ans));
    if (taken)
      log("host %09llu: %d minute addresses of minute %u taken", static_cast<unsigned long long>(h.id), taken,
          m->minute);
  }

  struct Found {
    uint8_t status = rv::kStatusNoSuchAddress;
    const Host* host = nullptr;
    bool by_minute = false;
  };

  // A numeric id of a host in fixed mode, else a live minute address (this minute or one either side).
  Found resolve(uint64_t address, uint64_t now) const {
    Found f;
    auto id = ids.find(address);
    if (id != ids.end()) {
      const Host& h = hosts.at(id->second);
      if (!(h.has_minutes && h.rotating)) {  // a host whose addresses change is not found by its id
        f.status = online(h, now) ? rv::kStatusOk : rv::kStatusOffline;
        f.host = f.status == rv::kStatusOk ? &h : nullptr;
        return f;
      }
    }
    if (address > UINT32_MAX) return f;
    const int64_t cur = minute();
    auto [b, e] = minutes.equal_range(static_cast<uint32_t>(address));
    for (auto it = b; it != e; ++it) {
      const MinuteOwner& o = it->second;
      if (o.minute + 1 < cur || o.minute > cur + 1) continue;
      const Host& h = hosts.at(o.key);
      if (!online(h, now)) {
        if (f.status != rv::kStatusOk) f.status = rv::kStatusOffline;
        continue;
      }
      if (f.status != rv::kStatusOk || o.minute == cur) {
        f.status = rv::kStatusOk;
        f.host = &h;
        f.by_minute = true;
      }
    }
    return f;
  }

  void on_lookup(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    rv::Lookup l;
    // Only a padded lookup is answered, so the answer and the notice never outgrow the question.
    if (n < rv::kLookupSize || !rv::parse_lookup(d, n, &l) || l.conn_id == 0) return drop();
    ++stats.lookups;
    rv::LookupAnswer ans;
    Found f;
    if (over_limit(lookup_windows, from, cfg.lookups_per_minute, now)) {
      f.status = rv::kStatusLimited;
    } else {
      f = resolve(l.address, now);
      if (f.status == rv::kStatusOk && cfg.require_request && l.request_len == 0) f.status = rv::kStatusNoTicket;
      if (f.status == rv::kStatusOk && l.has_expected && std::memcmp(l.expected, f.host->key.data(), 32) != 0)
        f.status = rv::kStatusOtherComputer;
    }
    ans.status = f.status;
    uint8_t dg[256];
    if (f.status != rv::kStatusOk) {
      send(Path::out, from, dg, rv::build_lookup_answer(dg, sizeof dg, l.conn_id, ans));
      log("lookup %09llu from %s: status %u", static_cast<unsigned long long>(l.address), addr_text(from).c_str(),
          f.status);
      return;
    }
    const Host& h = *f.host;
    std::memcpy(ans.host_key, h.key.data(), 32);
    keep_candidate(ans.candidates, h.seen);  // where the server sees it comes first
    for (int i = 0; i < h.addrs.count; ++i) keep_candidate(ans.candidates, h.addrs.a[i]);
    ans.relay = cfg.relay;
    make_ticket(l.conn_id, rv::kRoleViewer, ans.ticket);
    ans.waived = f.by_minute;
    send(Path::out, from, dg, rv::build_lookup_answer(dg, sizeof dg, l.conn_id, ans));

    rv::ViewerNotice v;
    std::memcpy(v.viewer_key, l.key, 32);
    std::memcpy(v.node_id, l.own_id, 8);  // passed on as it came
    keep_candidate(v.candidates, from);
    for (int i = 0; i < l.addrs.count; ++i) keep_candidate(v.candidates, l.addrs.a[i]);
    v.relay = cfg.relay;
    make_ticket(l.conn_id, rv::kRoleHost, v.ticket);
    v.has_dialed = true;
    v.dialed = l.address;
    send(Path::out, h.seen, dg, rv::build_viewer_notice(dg, sizeof dg, l.conn_id, v));
    ++stats.notices;
    log("lookup %09llu from %s: host %09llu at %s, connection %016llx", static_cast<unsigned long long>(l.address),
        addr_text(from).c_str(), static_cast<unsigned long long>(h.id), addr_text(h.seen).c_str(),
        static_cast<unsigned long long>(l.conn_id));
  }

  void keep_candidate(rv::AddrList& list, const Addr& a) const {
    if (!cfg.loopback_candidates || a.ip[0] == 127) rv::addr_list_keep(list, a);
  }

  void on_presence(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    rv::PresenceQuery q;
    if (!rv::parse_presence_query(d, n, &q)) return drop();
    ++stats.presence_queries;
    rv::PresenceReply r;
    r.nonce = q.nonce;
    r.entries.resize(q.targets.size());
    // A ticket is a secret: compared in constant time, so answer times tell nothing of how much matched.
    const bool known_ticket =
        !q.ticket.empty() &&
        (cfg.presence_tickets.empty() ||
         std::any_of(cfg.presence_tickets.begin(), cfg.presence_tickets.end(),
                     [&](const std::vector<uint8_t>& t) { return quil::equal_ct(t, q.ticket); }));
    if (over_limit(presence_windows, from, cfg.presence_per_minute, now)) {
      r.status = rv::kPresenceLimited;
    } else if (!known_ticket) {
      r.status = rv::kPresenceDenied;
    } else {
      for (size_t i = 0; i < q.targets.size(); ++i) {
        const rv::PresenceTarget& t = q.targets[i];
        const Host* h = nullptr;
        if (t.is_key) {
          auto it = hosts.find(key_of(t.key));
          if (it != hosts.end() && online(it->second, now)) h = &it->second;
        } else {
          h = resolve(t.id, now).host;
        }
        if (h) r.entries[i] = rv::PresenceEntry{true, h->rtt_ms};
      }
    }
    std::vector<uint8_t> dg;
    const size_t len = rv::build_presence_reply(dg, r);
    send(Path::out, from, dg.data(), len);
  }

  void on_relay_probe(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    rv::RelayProbe p;
    if (!rv::parse_relay_probe(d, n, &p) || (p.role != rv::kRoleHost && p.role != rv::kRoleViewer)) return drop();
    ++stats.relay_probes;
    auto it = bindings.find(p.conn_id);
    // A binding in use is refreshed with the ticket its side started with, however old; a new one
    // needs a ticket from a recent lookup.
    if (!ticket_ok(p.conn_id, p.role, p.ticket, it == bindings.end())) {
      ++stats.relay_bad_tickets;
      return;
    }
    const uint64_t epoch = now / kCookieEpochUs;
    uint8_t current[16], earlier[16];
    cookie(p.conn_id, p.role, from, epoch, current);
    cookie(p.conn_id, p.role, from, epoch - 1, earlier);
    const uint8_t* offered = p.ticket + rv::kTicketBytes;
    if (same16(offered, current) || same16(offered, earlier)) {
      if (it == bindings.end()) {
        if (bindings.size() >= kMaxBindings) return drop();
        it = bindings.emplace(p.conn_id, Binding{}).first;
        it->second.rate_kbps = rv::ticket_rate_kbps(p.ticket);
      }
      Binding& b = it->second;
      Side& s = b.side[p.role - 1];
      if (!s.bound || !(s.addr == from)) {
        s = Side{true, from, bucket_bytes(b), now};
        log("relay %016llx: %s at %s", static_cast<unsigned long long>(p.conn_id),
            p.role == rv::kRoleHost ? "host" : "viewer", addr_text(from).c_str());
      }
      b.last_active = now;
    }
    uint8_t info = 0;
    if (it != bindings.end())
      info = static_cast<uint8_t>((it->second.side[0].bound ? 1 : 0) | (it->second.side[1].bound ? 2 : 0));
    uint8_t dg[rv::kRelayAnswerSize];
    send(Path::out, from, dg, rv::build_relay_answer(dg, sizeof dg, p.conn_id, info, current));
  }

  double bucket_bytes(const Binding& b) const { return b.rate_kbps * 1000.0 / 8.0; }  // one second of the rate

  void forward(const uint8_t* d, size_t n, const Addr& from, uint64_t now) {
    const uint8_t type = d[0];
    const bool relayed = (type >= 0x01 && type <= 0x7f) || type == kvx::kDgLossNotice;
    auto it = relayed ? bindings.find(kvx::get_u64(d + 1)) : bindings.end();
    if (it == bindings.end()) return drop();
    Binding& b = it->second;
    const int side = b.side[0].bound && b.side[0].addr == from ? 0 : b.side[1].bound && b.side[1].addr == from ? 1 : -1;
    if (side < 0 || !b.side[1 - side].bound) return drop();
    b.last_active = now;
    Side& s = b.side[side];
    if (b.rate_kbps) {
      s.tokens = std::min(bucket_bytes(b), s.tokens + static_cast<double>(now - s.refill) * bucket_bytes(b) / 1e6);
      s.refill = now;
      if (s.tokens < static_cast<double>(n)) {
        ++stats.relay_rate_drops;
        if (side == 0 && type == kvx::kDgSession && n >= kvx::kSessionHeader) {
          // Tell the host at once which packet did not get through, as the viewer would.
          const uint64_t pn = kvx::get_u48(d + 9);
          uint8_t nack[32];
          send(Path::out, from, nack, rv::build_relay_loss_notice(nack, sizeof nack, it->first, &pn, 1));
        }
        return;
      }
      s.tokens -= static_cast<double>(n);
    }
    ++stats.relay_forwarded;
    send(side == 0 ? Path::host_to_viewer : Path::viewer_to_host, b.side[1 - side].addr, d, n);
  }

  void drop() { ++stats.dropped; }

  void handle(const uint8_t* d, size_t n, const Addr& from) {
    const uint64_t now = mono();
    sweep(now);
    if (n < rv::kFrame || from.family != quil::net::Family::v4) return drop();
    switch (d[0]) {
      case rv::kHello:
        return on_hello(d, n, from, now);
      case rv::kRegister:
        return on_register(d, n, from, now);
      case rv::kMinuteRegister:
        return on_minutes(d, n, from, now);
      case rv::kLookup:
        return on_lookup(d, n, from, now);
      case rv::kPresenceQuery:
        return on_presence(d, n, from, now);
      case kvx::kDgRelayProbe:
        return on_relay_probe(d, n, from, now);
      default:
        return forward(d, n, from, now);
    }
  }
};

Server::Server(ServerConfig cfg, quil::Clock* clock) : impl_(std::make_unique<Impl>(std::move(cfg), clock)) {}
Server::~Server() = default;

void Server::receive(const uint8_t* d, size_t n, const Addr& from) {
  std::lock_guard lock(impl_->mu);
  ImpairedLink& in = impl_->links[path_index(Path::in)];
  if (in.get().active())
    in.push(impl_->mono(), from, std::vector<uint8_t>(d, d + n));
  else
    impl_->handle(d, n, from);
}

std::vector<Outgoing> Server::take_due() {
  std::lock_guard lock(impl_->mu);
  const uint64_t now = impl_->mono();
  std::vector<LinkItem> items;
  impl_->links[path_index(Path::in)].pop_due(now, items);
  for (const LinkItem& it : items) impl_->handle(it.bytes.data(), it.bytes.size(), it.addr);
  for (Path p : {Path::out, Path::host_to_viewer, Path::viewer_to_host}) {
    items.clear();
    impl_->links[path_index(p)].pop_due(now, items);
    for (LinkItem& it : items) impl_->ready.push_back(Outgoing{it.addr, std::move(it.bytes)});
  }
  return std::exchange(impl_->ready, {});
}

uint64_t Server::next_due_us() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->ready.empty()) return impl_->mono();
  uint64_t next = UINT64_MAX;
  for (const ImpairedLink& l : impl_->links) next = std::min(next, l.next_due());
  return next;
}

void Server::set_impairment(Path p, const Impairment& imp) {
  std::lock_guard lock(impl_->mu);
  impl_->links[path_index(p)].set(imp);
}

LinkStats Server::link_stats(Path p) const {
  std::lock_guard lock(impl_->mu);
  return impl_->links[path_index(p)].stats();
}

void Server::set_relay_address(const Addr& relay) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.relay = relay;
}

Addr Server::relay_address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.relay;
}

std::optional<HostInfo> Server::host(const uint8_t key[32]) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hosts.find(key_of(key));
  if (it == impl_->hosts.end()) return std::nullopt;
  const Host& h = it->second;
  HostInfo info;
  info.id = h.id;
  info.registered = h.registered;
  info.online = impl_->online(h, impl_->mono());
  info.seen = h.seen;
  info.name = h.name;
  info.rtt_ms = h.rtt_ms;
  info.has_minutes = h.has_minutes;
  info.rotating = h.rotating;
  info.minute = h.minute;
  return info;
}

size_t Server::relay_bindings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bindings.size();
}

ServerStats Server::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

uint32_t Server::current_minute() const {
  std::lock_guard lock(impl_->mu);
  return impl_->minute();
}

uint64_t Server::wall_ms() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wall_ms();
}

}  // namespace quil::rendezvous
