// libFuzzer: the stand-in's check of a proof of possession, over any header text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quil/account_server/proof_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quil::account_server::ProofReplay replay;
  const std::string_view proof(reinterpret_cast<const char*>(data), size);
  (void)quil::account_server::proof_check(proof, {"GET", "https://127.0.0.1:1/v1/me", std::nullopt, 1'700'000'000},
                                          replay);
  (void)quil::account_server::proof_check(proof, {"POST", "https://127.0.0.1:1/v1/x", "tok", 0}, replay);
  return 0;
}
