// Any bytes as a scanned QR code and as a received approval proof. Besides "no crash, no leak": a code
// that passes the scanning checks has keys that decode, and a proof read from the bytes is refused by
// the new device's checks (a fuzzer cannot forge the receipt MAC under a secret it never sees).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quil/account/qr_approval.h"
#include "quil/account/qr_book.h"

using namespace quil::account;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kService = "https://accounts.example";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto code = qr_payload_check(text, kService)) {
    require(code->origin == kService);
    if (code->kind == kPayloadKindBook) require(qr_hex32_decode(code->secret.view()) && qr_base64_decode(code->target_wrap_key));
  }
  (void)qr_hex32_decode(text);
  (void)qr_base64_decode(text);
  if (auto proof = proof_deserialize(text)) {
    static const Key32 secret = crypto_random_32();
    require(!qr_book_open(*proof, secret, kService, "request"));
  }
  return 0;
}
