#include "rv_wire.h"

#include <cstdio>
#include <cstring>

#include "quil/base/hkdf.h"

namespace kvx::rv {
namespace {

// Fixed in every build: whoever computes minute addresses (host, viewer, app) uses the same label.
constexpr char kAddressLabel[] = "korvex address v1.0";
static_assert(sizeof kAddressLabel - 1 == 19);

// Bounded writer over a caller's buffer: once a write does not fit, every later one fails too.
class Writer {
public:
  Writer(uint8_t* out, size_t cap) : out_(out), cap_(cap) {}
  bool ok() const { return ok_; }
  size_t size() const { return len_; }

  void bytes(const void* p, size_t n) {
    if (!ok_ || cap_ - len_ < n) {
      ok_ = false;
      return;
    }
    if (n) std::memcpy(out_ + len_, p, n);
    len_ += n;
  }
  void zeros(size_t n) {
    if (!ok_ || cap_ - len_ < n) {
      ok_ = false;
      return;
    }
    std::memset(out_ + len_, 0, n);
    len_ += n;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u16(uint16_t v) {
    uint8_t b[2];
    put_u16(b, v);
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    put_u32(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    put_u64(b, v);
    bytes(b, 8);
  }
  void frame(uint8_t type, uint64_t conn_id) {
    u8(type);
    u64(conn_id);
  }
  void ipv4(const Addr& a) {
    bytes(a.family == quil::net::Family::v4 ? a.ip : kZero, 4);
    u16(a.family == quil::net::Family::v4 ? a.port : 0);
  }
  void addr_list(const Addr* addrs, int n) {
    if (n < 0 || n > 255) n = 0;
    u8(static_cast<uint8_t>(n));
    for (int i = 0; i < n; ++i) ipv4(addrs[i]);
  }

private:
  static constexpr uint8_t kZero[4] = {};
  uint8_t* out_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
};

// Bounded reader: a read past the end fails, and so does every later one.
class Cursor {
public:
  Cursor(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? n_ - pos_ : 0; }

  const uint8_t* take(size_t k) {
    if (!ok_ || n_ - pos_ < k) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = d_ + pos_;
    pos_ += k;
    return p;
  }
  void copy(void* dst, size_t k) {
    const uint8_t* p = take(k);
    if (p && k) std::memcpy(dst, p, k);
  }
  uint64_t le(int k) {
    const uint8_t* p = take(static_cast<size_t>(k));
    return p ? get_le(p, k) : 0;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  Addr ipv4() {
    const uint8_t* p = take(6);
    if (!p) return Addr{};
    uint32_t ip;
    std::memcpy(&ip, p, 4);
    return Addr::v4(ip, get_u16(p + 4));
  }
  // Every entry is consumed; the list keeps what a reader keeps.
  void addr_list(AddrList& list) {
    list = AddrList{};
    const uint8_t count = u8();
    for (int i = 0; i < count && ok_; ++i) {
      const Addr a = ipv4();
      if (ok_) addr_list_keep(list, a);
    }
  }

private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The frame of a datagram of the expected type; the cursor starts after it.
bool open_frame(const uint8_t* d, size_t n, uint8_t type, Cursor* c, uint64_t* conn_id = nullptr) {
  if (n < kFrame || d[0] != type) return false;
  if (conn_id) *conn_id = get_u64(d + 1);
  c->take(kFrame);
  return true;
}

size_t done(const Writer& w) { return w.ok() ? w.size() : 0; }

}  // namespace

uint32_t minute_address(const uint8_t key[32], uint8_t kind, uint32_t minute, uint8_t candidate) {
  uint8_t msg[sizeof kAddressLabel - 1 + 6];
  std::memcpy(msg, kAddressLabel, sizeof kAddressLabel - 1);
  uint8_t* p = msg + sizeof kAddressLabel - 1;
  p[0] = kind;
  put_u32(p + 1, minute);
  p[5] = candidate;
  uint8_t mac[32];
  quil::hmac_sha256(mac, std::span<const uint8_t>(key, 32), std::span<const uint8_t>(msg, sizeof msg));
  return static_cast<uint32_t>(get_u64(mac) % 900'000'000u + 100'000'000u);
}

void id_format(uint64_t id, char out[16]) {
  std::snprintf(out, 16, "%03u %03u %03u", static_cast<unsigned>(id / 1'000'000 % 1000),
                static_cast<unsigned>(id / 1000 % 1000), static_cast<unsigned>(id % 1000));
}

bool addr_list_keep(AddrList& list, const Addr& a, int room) {
  if (room > kAddrListRoom) room = kAddrListRoom;
  if (a.family != quil::net::Family::v4 || a.v4_net() == 0 || a.port == 0 || list.count >= room) return false;
  for (int i = 0; i < list.count; ++i)
    if (list.a[i] == a) return false;
  list.a[list.count++] = a;
  return true;
}

// ---- hello and challenge ---------------------------------------------------------------------------

size_t build_hello(uint8_t* out, size_t cap, const uint8_t key[32]) {
  Writer w(out, cap);
  w.frame(kHello, 0);
  w.u8(1);
  w.bytes(key, kKeyBytes);
  return done(w);
}

bool parse_hello(const uint8_t* d, size_t n, Hello* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kHello, &c)) return false;
  out->version = c.u8();
  c.copy(out->key, kKeyBytes);
  return c.ok();
}

size_t build_challenge(uint8_t* out, size_t cap, const uint8_t token[16]) {
  Writer w(out, cap);
  w.frame(kChallenge, 0);
  w.bytes(token, kTokenBytes);
  return done(w);
}

bool parse_challenge(const uint8_t* d, size_t n, uint8_t token[16]) {
  Cursor c(d, n);
  if (!open_frame(d, n, kChallenge, &c)) return false;
  c.copy(token, kTokenBytes);
  return c.ok();
}

// ---- registration ----------------------------------------------------------------------------------

size_t build_registration_unsigned(uint8_t* out, size_t cap, const uint8_t key[32], const uint8_t token[16],
                                   uint64_t id, const char* name, size_t name_len, const Addr* addrs,
                                   int addr_count) {
  if (name_len > 255) return 0;
  Writer w(out, cap < kMaxRegistration ? cap : kMaxRegistration);
  w.frame(kRegister, 0);
  w.bytes(key, kKeyBytes);
  w.bytes(token, kTokenBytes);
  w.u64(id);
  w.u8(static_cast<uint8_t>(name_len));
  w.bytes(name, name_len);
  w.addr_list(addrs, addr_count);
  if (!w.ok() || w.size() + kSigBytes + 2 > kMaxRegistration) return 0;
  return w.size();
}

size_t finish_registration(uint8_t* out, size_t len, const uint8_t sig[64], uint16_t rtt_ms) {
  std::memcpy(out + len, sig, kSigBytes);
  put_u16(out + len + kSigBytes, rtt_ms);
  return len + kSigBytes + 2;
}

bool parse_registration(const uint8_t* d, size_t n, Registration* out) {
  Cursor c(d, n);
  if (n > kMaxRegistration || !open_frame(d, n, kRegister, &c)) return false;
  c.copy(out->key, kKeyBytes);
  c.copy(out->token, kTokenBytes);
  out->id = c.u64();
  const uint8_t name_len = c.u8();
  const uint8_t* name = c.take(name_len);
  out->name = name ? std::string(reinterpret_cast<const char*>(name), name_len) : std::string();
  c.addr_list(out->addrs);
  out->signed_len = c.pos() - kFrame;
  c.copy(out->sig, kSigBytes);
  out->rtt_ms = c.u16();
  return c.ok() && c.left() == 0;
}

size_t build_registered(uint8_t* out, size_t cap, const Registered& r) {
  Writer w(out, cap);
  w.frame(kRegistered, 0);
  w.u64(r.id);
  w.ipv4(r.seen);
  w.bytes(r.token, kTokenBytes);
  if (r.has_extra || r.has_echo) {
    w.u8(r.flags);
    w.u64(r.server_ms);
  }
  if (r.has_echo) w.bytes(r.echo, kTokenBytes);
  return done(w);
}

bool parse_registered(const uint8_t* d, size_t n, Registered* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kRegistered, &c)) return false;
  out->id = c.u64();
  out->seen = c.ipv4();
  c.copy(out->token, kTokenBytes);
  if (!c.ok()) return false;
  out->has_extra = c.left() >= 9;
  out->has_echo = false;
  if (out->has_extra) {
    out->flags = c.u8();
    out->server_ms = c.u64();
    out->has_echo = c.left() >= kTokenBytes;
    if (out->has_echo) c.copy(out->echo, kTokenBytes);
  }
  return c.ok();
}

// ---- lookup ----------------------------------------------------------------------------------------

size_t build_lookup(uint8_t* out, size_t cap, uint64_t conn_id, uint64_t address, const uint8_t key[32],
                    uint64_t own_id, const Addr* addrs, int addr_count, const uint8_t* request, size_t request_len,
                    const uint8_t* expected_key) {
  if (request_len > kMaxRequestData) return 0;
  Writer w(out, cap < kLookupSize ? cap : kLookupSize);
  w.frame(kLookup, conn_id);
  w.u64(address);
  w.bytes(key, kKeyBytes);
  w.u64(own_id);
  w.addr_list(addrs, addr_count);
  w.u16(static_cast<uint16_t>(request_len));
  w.bytes(request, request_len);
  if (expected_key) {
    w.u8(1);
    w.bytes(expected_key, kKeyBytes);
  }
  if (w.ok()) w.zeros(kLookupSize - w.size());
  return done(w);
}

bool parse_lookup(const uint8_t* d, size_t n, Lookup* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kLookup, &c, &out->conn_id)) return false;
  out->address = c.u64();
  c.copy(out->key, kKeyBytes);
  c.copy(out->own_id, 8);
  c.addr_list(out->addrs);
  out->request_len = c.u16();
  if (out->request_len > kMaxRequestData) return false;
  c.copy(out->request, out->request_len);
  out->has_expected = c.left() >= 1 + kKeyBytes && c.u8() == 1;
  if (out->has_expected) c.copy(out->expected, kKeyBytes);
  return c.ok();
}

size_t build_lookup_answer(uint8_t* out, size_t cap, uint64_t conn_id, const LookupAnswer& a) {
  Writer w(out, cap);
  w.frame(kLookupAnswer, conn_id);
  w.u8(a.status);
  if (a.status == kStatusOk) {
    w.bytes(a.host_key, kKeyBytes);
    w.addr_list(a.candidates.a, a.candidates.count);
    w.ipv4(a.relay);
    w.bytes(a.ticket, kTicketBytes);
    if (a.waived) w.u8(1);
  }
  return done(w);
}

bool parse_lookup_answer(const uint8_t* d, size_t n, LookupAnswer* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kLookupAnswer, &c)) return false;
  out->status = c.u8();
  if (!c.ok()) return false;
  if (out->status != kStatusOk) return true;
  c.copy(out->host_key, kKeyBytes);
  c.addr_list(out->candidates);
  out->relay = c.ipv4();
  c.copy(out->ticket, kTicketBytes);
  out->waived = c.left() >= 1 && c.u8() == 1;
  return c.ok();
}

size_t build_viewer_notice(uint8_t* out, size_t cap, uint64_t conn_id, const ViewerNotice& v) {
  Writer w(out, cap);
  w.frame(kViewerNotice, conn_id);
  w.bytes(v.viewer_key, kKeyBytes);
  w.bytes(v.node_id, 8);
  w.addr_list(v.candidates.a, v.candidates.count);
  w.ipv4(v.relay);
  w.bytes(v.ticket, kTicketBytes);
  if (v.has_dialed) w.u64(v.dialed);
  return done(w);
}

bool parse_viewer_notice(const uint8_t* d, size_t n, ViewerNotice* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kViewerNotice, &c)) return false;
  c.copy(out->viewer_key, kKeyBytes);
  c.copy(out->node_id, 8);
  c.addr_list(out->candidates);
  out->relay = c.ipv4();
  c.copy(out->ticket, kTicketBytes);
  out->has_dialed = c.left() >= 8;
  out->dialed = out->has_dialed ? c.u64() : 0;
  return c.ok();
}

// ---- minute addresses ------------------------------------------------------------------------------

size_t build_minute_registration_unsigned(uint8_t* out, size_t cap, const uint8_t key[32], const uint8_t token[16],
                                          uint8_t rotating, uint32_t minute, int key_count,
                                          const uint32_t (*addrs)[3]) {
  if (key_count < 1 || key_count > kMaxKeys) return 0;
  Writer w(out, cap < kMaxMinuteRegistration ? cap : kMaxMinuteRegistration);
  w.frame(kMinuteRegister, 0);
  w.bytes(key, kKeyBytes);
  w.bytes(token, kTokenBytes);
  w.u8(rotating);
  w.u32(minute);
  w.u8(static_cast<uint8_t>(key_count));
  for (int k = 0; k < key_count; ++k)
    for (int col = 0; col < 3; ++col) w.u32(addrs[k][col]);
  if (!w.ok() || w.size() + kSigBytes > kMaxMinuteRegistration) return 0;
  return w.size();
}

size_t finish_minute_registration(uint8_t* out, size_t len, const uint8_t sig[64]) {
  std::memcpy(out + len, sig, kSigBytes);
  return len + kSigBytes;
}

bool parse_minute_registration(const uint8_t* d, size_t n, MinuteRegistration* out) {
  Cursor c(d, n);
  if (n > kMaxMinuteRegistration || !open_frame(d, n, kMinuteRegister, &c)) return false;
  c.copy(out->key, kKeyBytes);
  c.copy(out->token, kTokenBytes);
  out->rotating = c.u8();
  out->minute = c.u32();
  out->key_count = c.u8();
  if (!c.ok() || out->key_count < 1 || out->key_count > kMaxKeys) return false;
  for (int k = 0; k < out->key_count; ++k)
    for (int col = 0; col < 3; ++col) out->addrs[k][col] = c.u32();
  out->signed_len = c.pos() - kFrame;
  c.copy(out->sig, kSigBytes);
  return c.ok() && c.left() == 0;
}

size_t build_minute_answer(uint8_t* out, size_t cap, const MinuteAnswer& a) {
  if (a.count < 1 || a.count > kMaxKeys) return 0;
  Writer w(out, cap);
  w.frame(kMinuteAnswer, 0);
  w.u32(a.minute);
  w.u8(static_cast<uint8_t>(a.count));
  w.bytes(a.bits, static_cast<size_t>(3 * a.count + 7) / 8);
  if (a.has_token) w.bytes(a.token, kTokenBytes);
  return done(w);
}

bool parse_minute_answer(const uint8_t* d, size_t n, MinuteAnswer* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kMinuteAnswer, &c)) return false;
  *out = MinuteAnswer{};
  out->minute = c.u32();
  out->count = c.u8();
  if (!c.ok() || out->count < 1 || out->count > kMaxKeys) return false;
  c.copy(out->bits, static_cast<size_t>(3 * out->count + 7) / 8);
  out->has_token = c.left() >= kTokenBytes;
  if (out->has_token) c.copy(out->token, kTokenBytes);
  return c.ok();
}

// ---- relay -----------------------------------------------------------------------------------------

size_t build_relay_probe(uint8_t* out, size_t cap, uint64_t conn_id, uint8_t role, const uint8_t ticket[48]) {
  Writer w(out, cap);
  w.frame(kDgRelayProbe, conn_id);
  w.u8(role);
  w.bytes(ticket, kRelayTicketBytes);
  return done(w);
}

bool parse_relay_probe(const uint8_t* d, size_t n, RelayProbe* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kDgRelayProbe, &c, &out->conn_id)) return false;
  out->role = c.u8();
  c.copy(out->ticket, kRelayTicketBytes);
  return c.ok();
}

size_t build_relay_answer(uint8_t* out, size_t cap, uint64_t conn_id, uint8_t info, const uint8_t cookie[16]) {
  Writer w(out, cap);
  w.frame(kDgRelayAnswer, conn_id);
  w.u8(info);
  w.bytes(cookie, kCookieBytes);
  return done(w);
}

bool relay_answer_cookie(const uint8_t* d, size_t n, uint8_t cookie[16]) {
  if (n < kRelayAnswerSize || d[0] != kDgRelayAnswer) return false;
  std::memcpy(cookie, d + 10, kCookieBytes);
  return true;
}

size_t build_relay_loss_notice(uint8_t* out, size_t cap, uint64_t conn_id, const uint64_t* numbers, size_t count) {
  const size_t room = (kMaxDatagram - kFrame - 2) / 6;
  if (count > room) count = room;
  if (count > 255) count = 255;
  Writer w(out, cap);
  w.frame(kDgLossNotice, conn_id);
  w.u8(1);  // sent by the relay for the viewer: no tag
  w.u8(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint8_t b[6];
    put_u48(b, numbers[i]);
    w.bytes(b, 6);
  }
  return done(w);
}

// ---- presence --------------------------------------------------------------------------------------

size_t build_presence_query(std::vector<uint8_t>& out, uint64_t nonce, std::span<const uint8_t> ticket,
                            std::span<const PresenceTarget> targets) {
  if (targets.empty() || targets.size() > kMaxPresenceTargets || ticket.size() > 0xffff) return 0;
  out.assign(kFrame + 2 + ticket.size() + 1 + targets.size() * (1 + kKeyBytes), 0);
  Writer w(out.data(), out.size());
  w.frame(kPresenceQuery, nonce);
  w.u16(static_cast<uint16_t>(ticket.size()));
  w.bytes(ticket.data(), ticket.size());
  w.u8(static_cast<uint8_t>(targets.size()));
  for (const PresenceTarget& t : targets) {
    w.u8(t.is_key ? 1 : 2);
    if (t.is_key)
      w.bytes(t.key, kKeyBytes);
    else
      w.u64(t.id);
  }
  out.resize(w.size());
  return done(w);
}

bool parse_presence_query(const uint8_t* d, size_t n, PresenceQuery* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kPresenceQuery, &c, &out->nonce)) return false;
  const uint16_t ticket_len = c.u16();
  const uint8_t* ticket = c.take(ticket_len);
  if (!ticket) return false;
  out->ticket.assign(ticket, ticket + ticket_len);
  const uint8_t k = c.u8();
  if (!c.ok() || k < 1 || k > kMaxPresenceTargets) return false;
  out->targets.clear();
  for (int i = 0; i < k; ++i) {
    PresenceTarget t;
    const uint8_t kind = c.u8();
    if (kind == 1) {
      t.is_key = true;
      c.copy(t.key, kKeyBytes);
    } else if (kind == 2) {
      t.id = c.u64();
    } else {
      return false;
    }
    if (!c.ok()) return false;
    out->targets.push_back(t);
  }
  return true;
}

size_t build_presence_reply(std::vector<uint8_t>& out, const PresenceReply& r) {
  if (r.entries.size() > 255) return 0;
  out.assign(kFrame + 2 + 3 * r.entries.size(), 0);
  Writer w(out.data(), out.size());
  w.frame(kPresenceReply, r.nonce);
  w.u8(r.status);
  w.u8(static_cast<uint8_t>(r.entries.size()));
  for (const PresenceEntry& e : r.entries) {
    w.u8(e.online ? 1 : 0);
    w.u16(e.rtt_ms);
  }
  return done(w);
}

bool parse_presence_reply(const uint8_t* d, size_t n, PresenceReply* out) {
  Cursor c(d, n);
  if (!open_frame(d, n, kPresenceReply, &c, &out->nonce)) return false;
  out->status = c.u8();
  out->entries.clear();
  if (!c.ok()) return false;
  if (out->status != kPresenceAccepted) return true;  // a refusal says nothing about the targets
  const uint8_t k = c.u8();
  if (!c.ok()) return false;
  for (int i = 0; i < k; ++i) {
    PresenceEntry e;
    e.online = c.u8() == 1;
    e.rtt_ms = c.u16();
    if (!c.ok()) return false;
    out->entries.push_back(e);
  }
  return true;
}

}  // namespace kvx::rv
