#include "quil/account/dpop.h"

#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/clock.h"
#include "quil/base/json.h"
#include "quil/base/random.h"

namespace quil::account {

namespace json = quil::json;

std::string_view dpop_htu(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// The proof's header and claims are written member by member, in the order the proof's signature
// covers them (keys in byte order, as the server rebuilds them).
std::string dpop_header_json(std::span<const uint8_t, 32> ed25519_public) {
  std::string h;
  json::Writer w(h);
  w.begin_object();
  w.key("alg");
  w.string("EdDSA");
  w.key("jwk");
  device_jwk_write(w, ed25519_public);
  w.key("typ");
  w.string("dpop+jwt");
  w.end_object();
  return h;
}

std::string dpop_claims_json(std::optional<std::string_view> ath, std::string_view htm, std::string_view htu,
                             uint64_t iat, std::string_view jti) {
  std::string c;
  json::Writer w(c);
  w.begin_object();
  if (ath) {
    w.key("ath");
    w.string(*ath);
  }
  w.key("htm");
  w.string(htm);
  w.key("htu");
  w.string(htu);
  w.key("iat");
  w.u64(iat);
  w.key("jti");
  w.string(jti);
  w.end_object();
  return c;
}

std::string device_dpop_proof(const DeviceIdentity& id, std::string_view method, std::string_view url,
                              std::optional<std::string_view> access_token) {
  uint8_t jti[16];
  random_bytes(jti, sizeof jti);
  std::optional<std::string> ath;
  if (access_token) ath = base64url_encode(sha256(as_bytes(*access_token)));
  // The clock seam counts from 1970 and cannot read earlier, so iat is never negative.
  const uint64_t iat = wall_us() / 1'000'000;
  std::string input = base64url_encode(dpop_header_json(id.public_key()));
  input += '.';
  input += base64url_encode(
      dpop_claims_json(ath ? std::optional<std::string_view>(*ath) : std::nullopt, method, dpop_htu(url), iat,
                       base64url_encode(std::span<const uint8_t>(jti, sizeof jti))));
  auto sig = id.sign(as_bytes(input));
  return input + "." + base64url_encode(sig);
}

}  // namespace quil::account
