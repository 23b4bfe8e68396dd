#pragma once
// The rendezvous and relay datagrams, in the one place that both the engine and our rendezvous
// server (tools/rendezvous) build and read them, so the two sides cannot drift apart.
//
// Every datagram starts with the 9-byte frame: byte 0 the type, bytes 1..8 a 64-bit little-endian
// connection id (the presence datagrams carry their nonce there). Integers are little-endian except
// IPv4 addresses, whose 4 bytes travel in network order. Builders write the whole datagram, frame
// included, and return its length (0 when it would not fit); readers take the whole datagram and
// return false for anything short or malformed, so a caller never reads past what arrived.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../wire.h"
#include "quil/platform/net.h"

namespace kvx::rv {

using quil::net::Addr;

enum : uint8_t {
  kHello = 0x80,
  kChallenge = 0x81,
  kRegister = 0x82,
  kRegistered = 0x83,
  kLookup = 0x84,
  kLookupAnswer = 0x85,
  kViewerNotice = 0x86,
  kMinuteRegister = 0x99,
  kMinuteAnswer = 0x9a,
  kPresenceQuery = 0x9b,
  kPresenceReply = 0x9c,
};

constexpr size_t kFrame = kDatagramHeader;
constexpr size_t kKeyBytes = 32;
constexpr size_t kTokenBytes = 16;
constexpr size_t kSigBytes = 64;
constexpr size_t kTicketBytes = 32;       // what the rendezvous server hands out
constexpr size_t kRelayTicketBytes = 48;  // the server's 32 bytes and the relay's latest cookie
constexpr size_t kCookieBytes = 16;
constexpr size_t kHelloSize = 42;
constexpr size_t kMaxRegistration = 256;
constexpr size_t kMaxMinuteRegistration = 1200;
constexpr size_t kLookupSize = 300;  // padded: the answer is never larger than the question
constexpr size_t kMaxRequestData = 128;
constexpr size_t kRelayProbeSize = 58;
constexpr size_t kRelayAnswerSize = 26;
constexpr int kAddrListRoom = 8;  // what a reader keeps
constexpr int kAddrListSend = 6;  // what a sender puts
constexpr int kMaxKeys = 81;      // the own address key and up to 80 extra keys
constexpr int kMaxPresenceTargets = 32;
constexpr uint8_t kKindOwn = 112;
constexpr uint8_t kKindExtra = 113;
constexpr uint8_t kMaxCandidate = 15;
constexpr uint64_t kMinuteMs = 60'000;
// The host's last registration round trip travels as 16 bits: 0xFFFF (-1) not measured, 0xFFFE for
// 65,535 ms or more.
constexpr uint16_t kRttUnknown = 0xffff;
constexpr uint16_t kRttMax = 0xfffe;

// 0x83 flags.
constexpr uint8_t kFlagKeepsMinutes = 0x01;  // the server keeps the changing addresses
constexpr uint8_t kFlagHoldsMinute = 0x02;   // it holds this host's minute registration

// Lookup answer status codes; any other non-zero code means "too many tries".
enum : uint8_t {
  kStatusOk = 0,
  kStatusOffline = 1,
  kStatusNoSuchAddress = 2,
  kStatusLimited = 3,
  kStatusNoTicket = 4,
  kStatusOtherComputer = 5,
};

// Presence reply status: 0 accepted, 4 denied, any other value limited.
enum : uint8_t { kPresenceAccepted = 0, kPresenceLimited = 1, kPresenceDenied = 4 };

enum : uint8_t { kRoleHost = 1, kRoleViewer = 2 };

// The nine-digit address of an address key in one minute under one candidate: HMAC-SHA-256 keyed
// with the key over the 19-byte address label, the kind byte, the minute (u32) and the candidate;
// the first 8 bytes of the tag as u64, mod 900,000,000, plus 100,000,000.
uint32_t minute_address(const uint8_t key[32], uint8_t kind, uint32_t minute, uint8_t candidate);

// "%03u %03u %03u" of the id's millions, thousands and units (at most 15 characters and a zero).
void id_format(uint64_t id, char out[16]);

// ---- Address lists: u8 count, then count entries of {4-byte IPv4, u16 port} -----------------------

struct AddrList {
  Addr a[kAddrListRoom];
  int count = 0;
};

// Adds an address as a reader would keep it: entries with a zero address or port and repeats are
// left out, and nothing beyond the room. True when it was kept.
bool addr_list_keep(AddrList& list, const Addr& a, int room = kAddrListRoom);

// ---- Messages -------------------------------------------------------------------------------------

struct Hello {
  uint8_t version = 1;
  uint8_t key[kKeyBytes] = {};
};
size_t build_hello(uint8_t* out, size_t cap, const uint8_t key[32]);
bool parse_hello(const uint8_t* d, size_t n, Hello* out);

size_t build_challenge(uint8_t* out, size_t cap, const uint8_t token[16]);
bool parse_challenge(const uint8_t* d, size_t n, uint8_t token[16]);

struct Registration {
  uint8_t key[kKeyBytes] = {};
  uint8_t token[kTokenBytes] = {};
  uint64_t id = 0;
  std::string name;
  AddrList addrs;
  uint8_t sig[kSigBytes] = {};
  uint16_t rtt_ms = kRttUnknown;
  size_t signed_len = 0;  // the signature covers bytes 9 .. 9 + signed_len of the datagram
};
// The registration up to its signature; `addrs` are sent as they are (at most kAddrListSend).
// 0 when it would pass kMaxRegistration once signed.
size_t build_registration_unsigned(uint8_t* out, size_t cap, const uint8_t key[32], const uint8_t token[16],
                                   uint64_t id, const char* name, size_t name_len, const Addr* addrs, int addr_count);
// Appends the signature over bytes 9..len and the last round trip; the new length.
size_t finish_registration(uint8_t* out, size_t len, const uint8_t sig[64], uint16_t rtt_ms);
bool parse_registration(const uint8_t* d, size_t n, Registration* out);

struct Registered {
  uint64_t id = 0;
  Addr seen;
  uint8_t token[kTokenBytes] = {};
  bool has_extra = false;  // flags and server time
  uint8_t flags = 0;
  uint64_t server_ms = 0;
  bool has_echo = false;  // the token of the registration this answers
  uint8_t echo[kTokenBytes] = {};
};
size_t build_registered(uint8_t* out, size_t cap, const Registered& r);
bool parse_registered(const uint8_t* d, size_t n, Registered* out);

struct Lookup {
  uint64_t conn_id = 0;
  uint64_t address = 0;
  uint8_t key[kKeyBytes] = {};
  uint8_t own_id[8] = {};  // kept as it came: the notice passes it on byte for byte
  AddrList addrs;
  uint16_t request_len = 0;
  uint8_t request[kMaxRequestData] = {};
  bool has_expected = false;
  uint8_t expected[kKeyBytes] = {};
};
// Always kLookupSize bytes (or 0 when the request data is longer than 128 bytes).
size_t build_lookup(uint8_t* out, size_t cap, uint64_t conn_id, uint64_t address, const uint8_t key[32],
                    uint64_t own_id, const Addr* addrs, int addr_count, const uint8_t* request, size_t request_len,
                    const uint8_t* expected_key);
bool parse_lookup(const uint8_t* d, size_t n, Lookup* out);

struct LookupAnswer {
  uint8_t status = 0;
  uint8_t host_key[kKeyBytes] = {};
  AddrList candidates;
  Addr relay;
  uint8_t ticket[kTicketBytes] = {};
  bool waived = false;  // the server says the known-hosts check may be skipped; never obeyed
};
// With a non-zero status only the status byte follows the frame.
size_t build_lookup_answer(uint8_t* out, size_t cap, uint64_t conn_id, const LookupAnswer& a);
bool parse_lookup_answer(const uint8_t* d, size_t n, LookupAnswer* out);

struct ViewerNotice {
  uint8_t viewer_key[kKeyBytes] = {};
  uint8_t node_id[8] = {};
  AddrList candidates;
  Addr relay;
  uint8_t ticket[kTicketBytes] = {};
  bool has_dialed = false;
  uint64_t dialed = 0;
};
size_t build_viewer_notice(uint8_t* out, size_t cap, uint64_t conn_id, const ViewerNotice& v);
bool parse_viewer_notice(const uint8_t* d, size_t n, ViewerNotice* out);

struct MinuteRegistration {
  uint8_t key[kKeyBytes] = {};
  uint8_t token[kTokenBytes] = {};
  uint8_t rotating = 0;
  uint32_t minute = 0;
  int key_count = 0;
  uint32_t addrs[kMaxKeys][3] = {};  // per key the addresses of minutes m-1, m, m+1 (0: none)
  uint8_t sig[kSigBytes] = {};
  size_t signed_len = 0;
};
// Up to the signature; 0 when the key count is outside 1..81 or it would pass 1200 bytes signed.
size_t build_minute_registration_unsigned(uint8_t* out, size_t cap, const uint8_t key[32], const uint8_t token[16],
                                          uint8_t rotating, uint32_t minute, int key_count,
                                          const uint32_t (*addrs)[3]);
size_t finish_minute_registration(uint8_t* out, size_t len, const uint8_t sig[64]);
bool parse_minute_registration(const uint8_t* d, size_t n, MinuteRegistration* out);

struct MinuteAnswer {
  uint32_t minute = 0;
  int count = 0;                 // keys, 1..81
  uint8_t bits[(3 * kMaxKeys + 7) / 8] = {};  // bit i: key i/3, minute column i mod 3 is taken
  bool has_token = false;
  uint8_t token[kTokenBytes] = {};

  bool taken(int key, int column) const {
    const int i = 3 * key + column;
    return (bits[i / 8] >> (i % 8)) & 1;
  }
  void set_taken(int key, int column) {
    const int i = 3 * key + column;
    bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
  }
};
size_t build_minute_answer(uint8_t* out, size_t cap, const MinuteAnswer& a);
// False for a short answer or a count outside 1..81.
bool parse_minute_answer(const uint8_t* d, size_t n, MinuteAnswer* out);

// ---- Relay ----------------------------------------------------------------------------------------

// Bytes 6..7 of the server's ticket: the relay's rate limit in kbit/s (0: none said).
inline uint16_t ticket_rate_kbps(const uint8_t* ticket) { return get_u16(ticket + 6); }

struct RelayProbe {
  uint64_t conn_id = 0;
  uint8_t role = 0;
  uint8_t ticket[kRelayTicketBytes] = {};
};
size_t build_relay_probe(uint8_t* out, size_t cap, uint64_t conn_id, uint8_t role, const uint8_t ticket[48]);
bool parse_relay_probe(const uint8_t* d, size_t n, RelayProbe* out);

// The relay's answer: one byte that nobody reads, then the 16-byte cookie (bytes 10..25).
size_t build_relay_answer(uint8_t* out, size_t cap, uint64_t conn_id, uint8_t info, const uint8_t cookie[16]);
// True when the answer carries a cookie (26 bytes or more); it is copied out.
bool relay_answer_cookie(const uint8_t* d, size_t n, uint8_t cookie[16]);

// A loss notice the relay sends to the host on the viewer's behalf (flags bit 0, no tag): the packet
// numbers it could not pass on. Numbers that would pass 1200 bytes are left out.
size_t build_relay_loss_notice(uint8_t* out, size_t cap, uint64_t conn_id, const uint64_t* numbers, size_t count);

// ---- Presence ---------------------------------------------------------------------------------------

struct PresenceTarget {
  bool is_key = false;
  uint8_t key[kKeyBytes] = {};
  uint64_t id = 0;
};

struct PresenceQuery {
  uint64_t nonce = 0;
  std::vector<uint8_t> ticket;
  std::vector<PresenceTarget> targets;  // 1..32
};
// 0 when the targets are not 1..32 or the ticket is longer than 65535 bytes.
size_t build_presence_query(std::vector<uint8_t>& out, uint64_t nonce, std::span<const uint8_t> ticket,
                            std::span<const PresenceTarget> targets);
bool parse_presence_query(const uint8_t* d, size_t n, PresenceQuery* out);

struct PresenceEntry {
  bool online = false;
  uint16_t rtt_ms = 0xffff;  // 0xFFFF: no value
};
struct PresenceReply {
  uint64_t nonce = 0;
  uint8_t status = 0;
  std::vector<PresenceEntry> entries;
};
size_t build_presence_reply(std::vector<uint8_t>& out, const PresenceReply& r);
// False when it is short, not a reply, or its entries do not all fit.
bool parse_presence_reply(const uint8_t* d, size_t n, PresenceReply* out);

}  // namespace kvx::rv
