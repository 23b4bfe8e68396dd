#include "handshake_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "reader.h"

namespace kvx {

const char kTextBadVersion[] = "несовместимая версия протокола";
const char kTextKeyNotDeclared[] = "ключ удалённого места не совпадает с объявленным — соединение прервано";
const char kTextKeyChanged[] = "ключ удалённого места изменился — возможна подмена";
const char kTextSuspiciousCost[] = "подозрительные параметры рукопожатия";
const char kTextNeedPassword[] = "нужен пароль";
const char kTextNoMemory[] = "не хватает памяти для проверки пароля";
const char kTextHandshakeError[] = "ошибка рукопожатия";
// A viewer that was given a password insists that the host proves it knows it.
const char kTextNoPasswordProof[] = "удалённое место не подтвердило пароль";
const char kTextWaitingFormat[] = "ожидание подтверждения на удалённой стороне… код сверки %s";

size_t utf8_cut(const char* s, size_t n, size_t max) {
  const auto* b = reinterpret_cast<const unsigned char*>(s);
  size_t cut = std::min(n, max);
  // The start of the last character before the cut (continuation bytes are 10xxxxxx)...
  size_t start = cut;
  while (start > 0 && cut - start < 4 && (b[start - 1] & 0xC0) == 0x80) --start;
  if (start == 0) return cut;
  --start;
  // ...and whether it ends before the cut: one that does not is left out whole.
  const unsigned char lead = b[start];
  const size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  return start + len > cut ? start : cut;
}

namespace {

// The code point at s[i] and its length in bytes; 0 bytes when no well-formed character starts there.
size_t utf8_next(const unsigned char* s, size_t n, size_t i, uint32_t* cp) {
  const unsigned char b = s[i];
  size_t len = 0;
  uint32_t v = 0, min = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) len = 2, v = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) len = 3, v = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) len = 4, v = b & 0x07, min = 0x10000;
  else return 0;
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i + k] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Characters that change how the text around them shows, or show as nothing: C1 controls, the soft
// hyphen, the Arabic letter mark, the Mongolian vowel separator, zero-width characters and the
// left-to-right and right-to-left marks, the line and paragraph separators, embeddings, overrides
// and isolates, the invisible operators, the byte order mark, the interlinear annotation marks, and
// tags.
bool dropped_from_name(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

void name_for_report(const char* name, size_t n, char* out, size_t cap) {
  if (cap == 0) return;
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  size_t o = 0;
  for (size_t i = 0; name && i < n && s[i];) {
    uint32_t cp = 0;
    const size_t len = utf8_next(s, n, i, &cp);
    if (len == 0) {
      ++i;  // a byte that starts no character
      continue;
    }
    if (!dropped_from_name(cp)) {
      if (o + len > cap - 1) break;
      if (cp < 0x20 || cp == 0x7F)
        out[o] = ' ';
      else
        std::memcpy(out + o, s + i, len);
      o += len;
    }
    i += len;
  }
  out[o] = 0;
}

size_t hello_build(uint8_t* p, const Hello& h) {
  const size_t n = utf8_cut(h.name, h.name_len, h.probe ? kMaxNodeName - 1 : kMaxNodeName);
  p[0] = h.version;
  p[1] = h.mode;
  std::memcpy(p + 2, h.eph, 32);
  std::memcpy(p + 34, h.nonce, 16);
  std::memcpy(p + 50, h.identity, 32);
  put_u64(p + 82, h.node_id);
  p[90] = static_cast<uint8_t>(n);
  std::memcpy(p + kHelloFixed, h.name, n);
  if (!h.probe) return kHelloFixed + n;
  p[kHelloFixed + n] = kHelloProbeMark;
  return kHelloFixed + n + 1;
}

bool hello_parse(const uint8_t* payload, size_t len, Hello* out) {
  Reader r(payload, len);
  *out = Hello{};
  out->version = reader_read_u8(r);
  out->mode = reader_read_u8(r);
  reader_read_bytes(r, out->eph, 32);
  reader_read_bytes(r, out->nonce, 16);
  reader_read_bytes(r, out->identity, 32);
  out->node_id = reader_read_u64(r);
  const uint8_t n = reader_read_u8(r);
  out->name_len = static_cast<uint8_t>(std::min<size_t>(n, kMaxNodeName));
  reader_read_bytes(r, out->name, out->name_len);
  out->name[out->name_len] = 0;
  // The probe's mark stands right after a name the hello carried whole.
  out->probe = !r.error && n == out->name_len && len == kHelloFixed + n + 1 && payload[kHelloFixed + n] == kHelloProbeMark;
  return !r.error;
}

size_t answer_build(uint8_t p[kAnswerPayload], const Answer& a) {
  p[0] = a.version;
  p[1] = 0;
  p[2] = a.mode;
  std::memcpy(p + 3, a.host_eph, 32);
  std::memcpy(p + 35, a.host_nonce, 16);
  std::memcpy(p + 51, a.host_identity, 32);
  put_u64(p + 83, a.host_id);
  std::memcpy(p + 91, a.salt, 16);
  put_u32(p + 107, a.passes);
  put_u32(p + 111, a.memory_kib);
  std::memcpy(p + 115, a.yb, 32);
  return kAnswerPayload;
}

size_t answer_refusal_build(uint8_t out[kAnswerRefusalDatagram], uint64_t conn_id, uint8_t code, uint32_t seconds) {
  dg_header(out, kDgAnswer, conn_id);
  out[9] = kProtocolVersion;
  out[10] = code;
  out[11] = 0;
  put_u32(out + 12, seconds);
  return kAnswerRefusalDatagram;
}

AnswerRead answer_parse(const uint8_t* payload, size_t len, Answer* out) {
  Reader r(payload, len);
  *out = Answer{};
  out->version = reader_read_u8(r);
  out->refusal = reader_read_u8(r);
  out->mode = reader_read_u8(r);
  if (r.error) return AnswerRead::ignore;
  if (out->version != kProtocolVersion) return AnswerRead::bad_version;
  if (out->refusal != 0) {
    if (r.remaining() >= 4) out->wait_seconds = reader_read_u32(r);
    return AnswerRead::refused;
  }
  reader_read_bytes(r, out->host_eph, 32);
  reader_read_bytes(r, out->host_nonce, 16);
  reader_read_bytes(r, out->host_identity, 32);
  out->host_id = reader_read_u64(r);
  reader_read_bytes(r, out->salt, 16);
  out->passes = reader_read_u32(r);
  out->memory_kib = reader_read_u32(r);
  reader_read_bytes(r, out->yb, 32);
  return r.error ? AnswerRead::ignore : AnswerRead::accepted;
}

size_t confirm_build(uint8_t* p, const uint8_t ya[32], const uint8_t mac[32], const uint8_t* sealed,
                     size_t sealed_len) {
  std::memcpy(p, ya, 32);
  std::memcpy(p + 32, mac, 32);
  if (sealed && sealed_len) std::memcpy(p + kConfirmFixed, sealed, sealed_len);
  return kConfirmFixed + (sealed ? sealed_len : 0);
}

bool confirm_parse(const uint8_t* payload, size_t len, Confirm* out) {
  if (len < kConfirmFixed || len > kConfirmPayloadMax) return false;
  out->ya = payload;
  out->mac = payload + 32;
  out->sealed_len = len - kConfirmFixed;
  out->sealed = out->sealed_len ? payload + kConfirmFixed : nullptr;
  return true;
}

size_t dg_header(uint8_t* out, uint8_t type, uint64_t conn_id) {
  out[0] = type;
  put_u64(out + 1, conn_id);
  return kDatagramHeader;
}

size_t ok_build(uint8_t out[kOkDatagram], uint64_t conn_id, const uint8_t mac[32]) {
  dg_header(out, kDgOk, conn_id);
  std::memcpy(out + 9, mac, 32);
  return kOkDatagram;
}

size_t refusal_build(uint8_t out[kRefusalDatagram], uint64_t conn_id, uint8_t reason, uint32_t value) {
  dg_header(out, kDgRefusal, conn_id);
  out[9] = reason;
  put_u32(out + 10, value);
  return kRefusalDatagram;
}

size_t waiting_build(uint8_t out[kWaitingDatagram], uint64_t conn_id) {
  dg_header(out, kDgWaiting, conn_id);
  out[9] = 0;
  return kWaitingDatagram;
}

size_t punch_build(uint8_t out[kPunchDatagram], uint64_t conn_id) { return dg_header(out, kDgPunch, conn_id); }

void refusal_parse(const uint8_t* dg, size_t len, uint8_t* reason, uint32_t* value) {
  *reason = len > 9 ? dg[9] : 0;
  *value = len >= kRefusalDatagram ? get_u32(dg + 10) : 0;
}

bool answer_cost_acceptable(uint32_t passes, uint32_t memory_kib) {
  return passes <= kMaxAnnouncedPasses && memory_kib <= kMaxAnnouncedMemoryKib;
}

const char* refusal_reason_text(uint8_t reason) {
  switch (reason) {
    case kReasonWrongPassword:
      return "неверный пароль";
    case kReasonRefused:
      return "удалённая сторона отклонила запрос";
    case kReasonLocked:
      return "вход по паролю временно заблокирован";
    case kReasonBusy:
      return "удалённое место занято";
    case kReasonTimedOut:
      return "запрос не подтверждён вовремя";
    case kReasonPasswordOnly:
      return "удалённое место принимает только вход по паролю";
    case kReasonNoAgents:
      return "удаленное место не пускает ИИ-агентов";
    default:
      return "отказано";
  }
}

void refusal_status_text(char* out, size_t size, uint8_t reason, uint32_t value) {
  const char* suffix = reason == kReasonLocked && value != 0 ? " (подождите)" : "";
  std::snprintf(out, size, "%s%s", refusal_reason_text(reason), suffix);
}

void answer_refusal_text(char* out, size_t size, uint8_t code, uint32_t seconds) {
  if (code == kAnswerLocked)
    std::snprintf(out, size, "слишком много неверных паролей, повторите через %u с", seconds);
  else if (code == kAnswerBusy)
    std::snprintf(out, size, "удалённое место занято другим сеансом");
  else
    std::snprintf(out, size, "отказано (%u)", static_cast<unsigned>(code));
}

}  // namespace kvx
