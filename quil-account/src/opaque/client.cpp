#include "quil/account/opaque.h"

#include "quil/base/bytes.h"
#include "quil/base/random.h"

namespace quil::account {

using opaque::Error;

std::string opaque_length_error(std::string_view name, size_t expected, size_t actual) {
  return "Invalid length for " + std::string(name) + ": expected " + std::to_string(expected) +
         ", but is actually " + std::to_string(actual) + ".";
}

namespace {
std::string error_text(Error e) {
  switch (e) {
    case Error::invalid_credentials: return std::string(kOpaqueInvalidCredentials);
    case Error::bad_message: return std::string(kOpaqueSerialization);
    case Error::reflected: return std::string(kOpaqueReflected);
    case Error::internal: break;
  }
  return std::string(kOpaqueInternal);
}
}  // namespace

tl::expected<OpaqueRegistrationStart, std::string> opaque_registration_start(std::string_view password) {
  auto reg = opaque::client_registration_request(as_bytes(password), opaque::random_scalar());
  if (!reg) return tl::unexpected(error_text(reg.error()));
  OpaqueRegistrationStart out{{std::move(*reg)}, {}};
  out.request = out.state.inner.request;
  return out;
}

tl::expected<std::vector<uint8_t>, std::string> opaque_registration_finish(OpaqueRegistrationState&& state,
                                                                           std::string_view password,
                                                                           std::span<const uint8_t> response,
                                                                           const opaque::Config& cfg) {
  OpaqueRegistrationState consumed = std::move(state);
  if (response.size() != opaque::kRegistrationResponseBytes)
    return tl::unexpected(opaque_length_error("registration_response", opaque::kRegistrationResponseBytes,
                                              response.size()));
  uint8_t nonce[opaque::Nn];
  random_bytes(nonce, sizeof nonce);
  auto rec = opaque::client_finalize_registration(cfg, consumed.inner, as_bytes(password), response, nonce);
  if (!rec) return tl::unexpected(error_text(rec.error()));
  return std::move(rec->record);
}

tl::expected<OpaqueLoginStart, std::string> opaque_login_start(std::string_view password) {
  uint8_t nonce[opaque::Nn], seed[opaque::Nseed];
  random_bytes(nonce, sizeof nonce);
  random_bytes(seed, sizeof seed);
  auto login = opaque::client_ke1(as_bytes(password), opaque::random_scalar(), nonce, seed);
  secure_zero(seed, sizeof seed);
  if (!login) return tl::unexpected(error_text(login.error()));
  OpaqueLoginStart out{{std::move(*login)}, {}};
  out.ke1 = out.state.inner.ke1;
  return out;
}

tl::expected<std::vector<uint8_t>, OpaqueLoginFailure> opaque_login_finish(OpaqueLoginState&& state,
                                                                          std::string_view password,
                                                                          std::span<const uint8_t> ke2,
                                                                          const opaque::Config& cfg) {
  OpaqueLoginState consumed = std::move(state);
  auto fin = opaque::client_ke3(cfg, consumed.inner, as_bytes(password), ke2);
  if (!fin) {
    return tl::unexpected(fin.error() == Error::internal ? OpaqueLoginFailure::local_failure
                                                         : OpaqueLoginFailure::rejected);
  }
  std::vector<uint8_t> ke3 = fin->ke3;
  secure_zero(fin->ke3.data(), fin->ke3.size());
  return ke3;
}

}  // namespace quil::account
