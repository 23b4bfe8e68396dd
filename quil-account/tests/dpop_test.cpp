#include <gtest/gtest.h>
#include <sodium.h>

#include "quil/account/dpop.h"
#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/clock.h"
#include "test_util.h"

using namespace quil;
using namespace quil::account;

namespace {

struct Decoded {
  std::string header, claims, signing_input;
  std::vector<uint8_t> signature;
};

Decoded decode(const std::string& proof) {
  Decoded d;
  size_t a = proof.find('.'), b = proof.find('.', a + 1);
  EXPECT_NE(b, std::string::npos);
  EXPECT_EQ(proof.find('.', b + 1), std::string::npos);
  EXPECT_EQ(proof.find('='), std::string::npos);
  d.header = std::string(as_text(base64url_decode(proof.substr(0, a)).value()));
  d.claims = std::string(as_text(base64url_decode(proof.substr(a + 1, b - a - 1)).value()));
  d.signature = base64url_decode(proof.substr(b + 1)).value();
  d.signing_input = proof.substr(0, b);
  return d;
}

std::string claim(const Decoded& d, const std::string& name) {
  // Values in these proofs hold no escaped quotes, so a plain search finds them.
  size_t at = d.claims.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  if (d.claims[at] == '"') return d.claims.substr(at + 1, d.claims.find('"', at + 1) - at - 1);
  return d.claims.substr(at, d.claims.find_first_of(",}", at) - at);
}

}  // namespace

TEST(Dpop, HeaderClaimsAndSignatureVerifyWithLibsodium) {
  TestClock clock(1, 1'765'432'109'876'543);
  ScopedClock use(clock);
  DeviceIdentity id = device_new_identity();
  const std::string proof = device_dpop_proof(id, "GET", "https://accounts.example/v1/me?x=1#frag", "token-abc");
  Decoded d = decode(proof);

  const std::string x = base64url_encode(id.public_key());
  EXPECT_EQ(d.header, "{\"alg\":\"EdDSA\",\"jwk\":{\"crv\":\"Ed25519\",\"kty\":\"OKP\",\"x\":\"" + x +
                          "\"},\"typ\":\"dpop+jwt\"}");
  const std::string jti = claim(d, "jti");
  EXPECT_EQ(jti.size(), 22u);
  EXPECT_EQ(base64url_decode(jti)->size(), 16u);
  const std::string ath = base64url_encode(sha256(as_bytes("token-abc")));
  EXPECT_EQ(d.claims, "{\"ath\":\"" + ath +
                          "\",\"htm\":\"GET\",\"htu\":\"https://accounts.example/v1/me\",\"iat\":1765432109,\"jti\":\"" +
                          jti + "\"}");
  ASSERT_EQ(d.signature.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(d.signature.data(), as_bytes(d.signing_input).data(), d.signing_input.size(),
                                        id.public_key().data()),
            0);
  // The key in the header names the device: its thumbprint is the device's jkt.
  EXPECT_EQ(device_jwk_thumbprint(std::span<const uint8_t, 32>(base64url_decode(x)->data(), 32)),
            device_jwk_thumbprint(id));
  // A changed byte of the signing input no longer verifies.
  std::string tampered = d.signing_input;
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(d.signature.data(), as_bytes(tampered).data(), tampered.size(),
                                        id.public_key().data()),
            0);
}

TEST(Dpop, ClaimsWithoutTokenAndUrlCutting) {
  DeviceIdentity id = device_new_identity();
  Decoded d = decode(device_dpop_proof(id, "POST", "https://a.example/v1/auth/login", std::nullopt));
  EXPECT_EQ(d.claims.rfind("{\"htm\":\"POST\",\"htu\":\"https://a.example/v1/auth/login\",\"iat\":", 0), 0u);
  EXPECT_EQ(claim(d, "ath"), "");
  // An empty token is still a token: the digest of no bytes.
  Decoded e = decode(device_dpop_proof(id, "GET", "u", ""));
  EXPECT_EQ(claim(e, "ath"), base64url_encode(sha256({})));

  struct {
    const char* url;
    const char* htu;
  } cases[] = {
      {"https://a.example/p?q=1", "https://a.example/p"},
      {"https://a.example/p#f", "https://a.example/p"},
      {"https://a.example/p?q#f", "https://a.example/p"},
      {"https://a.example/p#f?q", "https://a.example/p"},
      {"https://a.example/p/", "https://a.example/p/"},
      {"not a url?", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(dpop_htu(c.url), c.htu) << c.url;
}

TEST(Dpop, FreshProofsDifferAndStringsAreEscaped) {
  TestClock clock;
  ScopedClock use(clock);
  DeviceIdentity id = device_new_identity();
  const std::string a = device_dpop_proof(id, "GET", "https://a.example/x", std::nullopt);
  const std::string b = device_dpop_proof(id, "GET", "https://a.example/x", std::nullopt);
  EXPECT_NE(a, b);
  EXPECT_NE(claim(decode(a), "jti"), claim(decode(b), "jti"));
  EXPECT_EQ(dpop_claims_json(std::nullopt, "G\"ET", "https://a/\xc3\xa9\\\x01", 5, "j"),
            "{\"htm\":\"G\\\"ET\",\"htu\":\"https://a/\xc3\xa9\\\\\\u0001\",\"iat\":5,\"jti\":\"j\"}");
}
