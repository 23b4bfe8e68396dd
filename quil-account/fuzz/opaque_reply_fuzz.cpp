// The OPAQUE client reads the server's registration response and KE2; a hostile server chooses them.
#include <cstddef>
#include <cstdint>

#include "quil/account/opaque.h"

using namespace quil::account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const opaque::Config cfg{KeyStretching::identity(), std::string(opaque::kAccountContextLabel)};
  static const auto reg = opaque_registration_start("fuzz password").value();
  static const auto login = opaque_login_start("fuzz password").value();
  OpaqueRegistrationState rs = reg.state;
  (void)opaque_registration_finish(std::move(rs), "fuzz password", {data, size}, cfg);
  OpaqueLoginState ls = login.state;
  auto ke3 = opaque_login_finish(std::move(ls), "fuzz password", {data, size}, cfg);
  if (ke3 && ke3->size() != opaque::kKe3Bytes) __builtin_trap();
  return 0;
}
