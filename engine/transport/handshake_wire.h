#pragma once
// The handshake datagrams byte for byte (0x40 hello, 0x41 answer, 0x42 confirmation, 0x43 OK,
// 0x44 refusal, 0x45 waiting, 0x46 punch probe), the texts a viewer shows for each refusal, and the
// limits both sides hold to. Payloads start after the nine-byte datagram header.
#include <cstddef>
#include <cstdint>

#include "korvex/engine.h"
#include "wire.h"

namespace kvx {

constexpr uint8_t kProtocolVersion = 1;
enum : uint8_t { kModePassword = 1, kModeRequest = 2 };

// The protocol's own cost of the session password verifier (argon2id).
constexpr uint32_t kPasswordPasses = 2;
constexpr uint32_t kPasswordMemoryKib = 32'768;
// A viewer hashes with the cost the host announces, up to this bound: a host cannot make a viewer
// spend more than 8 passes over 256 MiB on one attempt.
constexpr uint32_t kMaxAnnouncedPasses = 8;
constexpr uint32_t kMaxAnnouncedMemoryKib = 262'144;
// The longest session password, in bytes, on both sides. Longer ones are refused where they are
// given, so one side never hashes a text the other side has cut.
constexpr size_t kMaxPasswordBytes = KVX_MAX_PASSWORD_BYTES;

constexpr size_t kMaxNodeName = 32;
constexpr size_t kHelloFixed = 91;  // payload bytes before the name
constexpr size_t kHelloPayloadMax = kHelloFixed + kMaxNodeName;
constexpr uint8_t kHelloProbeMark = 1;
constexpr size_t kAnswerPayload = 147;
constexpr size_t kAnswerDatagram = kDatagramHeader + kAnswerPayload;  // 156
constexpr size_t kAnswerRefusalDatagram = 16;
constexpr size_t kConfirmFixed = 64;       // Ya and the MAC
constexpr size_t kConfirmPayloadMax = 336;  // with 256 bytes of extra data sealed
constexpr size_t kOkDatagram = 41;
constexpr size_t kRefusalDatagram = 14;
constexpr size_t kWaitingDatagram = 10;
constexpr size_t kPunchDatagram = 9;

// Refusal codes of the answer's refusal form.
enum : uint8_t { kAnswerBlocked = 2, kAnswerLocked = 3, kAnswerBusy = 4 };
// Refusal reasons (0x44).
enum : uint8_t {
  kReasonWrongPassword = 1,
  kReasonRefused = 2,
  kReasonLocked = 3,
  kReasonBusy = 4,
  kReasonTimedOut = 5,
  kReasonPasswordOnly = 6,
  kReasonNoAgents = 7,
};

struct Hello {
  uint8_t version;
  uint8_t mode;
  uint8_t eph[32];
  uint8_t nonce[16];
  uint8_t identity[32];
  uint64_t node_id;
  uint8_t name_len;  // as read: at most 32
  char name[kMaxNodeName + 1];
  // A password login asked for without a password: the viewer only asks whether this host takes a
  // password, and no guess follows. Carried as one byte after the name (the name then keeps at most
  // 31 bytes, so the hello is never longer than one with a full name); a host that reads no further
  // than the name sees an ordinary password hello.
  bool probe;
};

// The longest prefix of `s` (n bytes) of at most `max` bytes that does not end inside a UTF-8
// character: a name cut to its field keeps whole characters.
size_t utf8_cut(const char* s, size_t n, size_t max);
// A viewer's self-given name (n bytes, its own word) as the host reports it, NUL-terminated in `out`
// (at most cap - 1 bytes): controls below 0x20 and 0x7F blanked; C1 controls, format and bidi
// characters (zero-width ones, marks, embeddings, overrides, isolates, the byte order mark) and the
// line and paragraph separators dropped, and so are bytes that make no character. What is left
// shows as the characters it is, in one line, without changing the text around it.
void name_for_report(const char* name, size_t n, char* out, size_t cap);

// Writes the payload (91 + name bytes, the name cut to 32) and returns its length.
size_t hello_build(uint8_t* payload, const Hello& h);
// Reads every field; false when the payload is short. Only the first 32 name bytes are read.
bool hello_parse(const uint8_t* payload, size_t len, Hello* out);

struct Answer {
  uint8_t version;
  uint8_t refusal;
  uint8_t mode;
  uint32_t wait_seconds;  // refusal form
  uint8_t host_eph[32];
  uint8_t host_nonce[16];
  uint8_t host_identity[32];
  uint64_t host_id;
  uint8_t salt[16];
  uint32_t passes;
  uint32_t memory_kib;
  uint8_t yb[32];
};

// The accepted form's 147-byte payload.
size_t answer_build(uint8_t payload[kAnswerPayload], const Answer& a);
// The whole 16-byte refusal form.
size_t answer_refusal_build(uint8_t out[kAnswerRefusalDatagram], uint64_t conn_id, uint8_t code, uint32_t seconds);

enum class AnswerRead { ignore, bad_version, refused, accepted };
// Reads an answer payload as a viewer does: version, refusal code and mode first; a refusal with its
// u32 when present; else the rest of the accepted form (ignore when short).
AnswerRead answer_parse(const uint8_t* payload, size_t len, Answer* out);

// The confirmation payload: Ya, the MAC, and the sealed extra data when there is any. Returns its length.
size_t confirm_build(uint8_t* payload, const uint8_t ya[32], const uint8_t mac[32], const uint8_t* sealed,
                     size_t sealed_len);
struct Confirm {
  const uint8_t* ya;
  const uint8_t* mac;
  const uint8_t* sealed;  // null when there is no sealed part
  size_t sealed_len;
};
// False when the payload is shorter than 64 or longer than 336 bytes.
bool confirm_parse(const uint8_t* payload, size_t len, Confirm* out);

// Whole datagrams: the header and the payload.
size_t dg_header(uint8_t* out, uint8_t type, uint64_t conn_id);
size_t ok_build(uint8_t out[kOkDatagram], uint64_t conn_id, const uint8_t mac[32]);
size_t refusal_build(uint8_t out[kRefusalDatagram], uint64_t conn_id, uint8_t reason, uint32_t value);
size_t waiting_build(uint8_t out[kWaitingDatagram], uint64_t conn_id);
size_t punch_build(uint8_t out[kPunchDatagram], uint64_t conn_id);
// A received 0x44: the reason (0 without byte 9) and the value (0 under 14 bytes).
void refusal_parse(const uint8_t* dg, size_t len, uint8_t* reason, uint32_t* value);

// Whether a viewer hashes with the announced cost (within kMaxAnnouncedPasses and
// kMaxAnnouncedMemoryKib).
bool answer_cost_acceptable(uint32_t passes, uint32_t memory_kib);

// The viewer's texts (status kind 7): a 0x44 refusal as "%s%s" (reason text and suffix), and the
// refusal form of the answer.
const char* refusal_reason_text(uint8_t reason);
void refusal_status_text(char* out, size_t size, uint8_t reason, uint32_t value);
void answer_refusal_text(char* out, size_t size, uint8_t code, uint32_t seconds);

// The viewer's texts when an answer ends its attempt.
extern const char kTextBadVersion[];
extern const char kTextKeyNotDeclared[];
extern const char kTextKeyChanged[];
extern const char kTextSuspiciousCost[];
extern const char kTextNeedPassword[];
extern const char kTextNoMemory[];
extern const char kTextHandshakeError[];
extern const char kTextNoPasswordProof[];
// Status kind 5; %s is the confirmation code.
extern const char kTextWaitingFormat[];

}  // namespace kvx
