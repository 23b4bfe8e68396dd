// Any bytes as the body of every account reply this library reads, and as a scanned QR text. Checks
// besides "no crash, no leak": a proof, a payload or an account that reads is written back to text
// that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quil/records/account/payload.h"
#include "quil/records/account/problem.h"
#include "quil/records/account/proof.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/tokens.h"

namespace json = quil::json;
using namespace quil::account;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void round_trip(const T& v) {
  auto back = json::from_text<T>(json::to_text(v));
  require(back && *back == v);
  auto from_value = json::from_value<T>(json::to_value(v));
  require(from_value && *from_value == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = proof_deserialize(body)) round_trip(*p);
  if (auto m = me_from_json(body)) {
    round_trip(*m);
    require(me_from_json(me_to_json_text(*m)).value() == *m);
  }
  if (auto t = tokens_from_json(body)) {
    auto back = tokens_from_json(json::to_text(*t));
    require(back && back->access_token == t->access_token && back->refresh_token == t->refresh_token &&
            back->expires_in == t->expires_in && back->me == t->me && back->qr_book == t->qr_book);
  }
  if (size <= 2048) {
    if (auto q = qr_payload_from_json(text)) require(qr_payload_from_json(payload_write_json(*q)).value() == *q);
  }
  if (auto s = sign_in_from_json(body)) round_trip(*s);
  (void)sign_in_started_from_json(body);
  (void)signup_started_from_json(body);
  (void)signup_verification_from_json(body);
  (void)backup_from_json(body);
  (void)pending_from_json(body);
  (void)verified_from_json(body);
  (void)totp_started_from_json(body);
  (void)reauth_started_from_json(body);
  (void)presence_ticket_from_json(body);
  (void)problem_deserialize(body);
  return 0;
}
