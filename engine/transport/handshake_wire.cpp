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

size_t hello_build(uint8_t* p, const Hello& h) {
  const size_t n = std::min<size_t>(h.name_len, kMaxNodeName);
  p[0] = h.version;
  p[1] = h.mode;
  std::memcpy(p + 2, h.eph, 32);
  std::memcpy(p + 34, h.nonce, 16);
  std::memcpy(p + 50, h.identity, 32);
  put_u64(p + 82, h.node_id);
  p[90] = static_cast<uint8_t>(n);
  std::memcpy(p + kHelloFixed, h.name, n);
  return kHelloFixed + n;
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
