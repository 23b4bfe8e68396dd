#include "quil/account_server/proof_check.h"

#include <sodium.h>

#include <vector>

#include "quil/account/crypto.h"
#include "quil/account/device_identity.h"
#include "quil/account/dpop.h"
#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/json.h"

namespace quil::account_server {

bool ProofReplay::fresh(std::string_view jti, int64_t now_s) {
  std::lock_guard lk(m_);
  for (auto it = seen_.begin(); it != seen_.end();)
    it = it->second < now_s - 2 * kProofWindowS ? seen_.erase(it) : std::next(it);
  return seen_.emplace(std::string(jti), now_s).second;
}

namespace {

tl::expected<json::Value, std::string> part(std::string_view b64) {
  auto bytes = base64url_decode(b64);
  if (!bytes) return tl::unexpected(std::string("malformed"));
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v || !v->is_object()) return tl::unexpected(std::string("malformed"));
  return *v;
}

const std::string* text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

tl::expected<std::string, std::string> proof_check(std::string_view proof, const ProofRequest& req,
                                                   ProofReplay& replay) {
  const auto fail = [](const char* why) { return tl::unexpected(std::string(why)); };
  const size_t d1 = proof.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : proof.find('.', d1 + 1);
  if (d2 == std::string_view::npos || proof.find('.', d2 + 1) != std::string_view::npos) return fail("malformed");
  auto header = part(proof.substr(0, d1));
  auto claims = part(proof.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base64url_decode(proof.substr(d2 + 1));
  if (!header || !claims || !sig || sig->size() != crypto_sign_BYTES) return fail("malformed");

  const std::string* typ = text(*header, "typ");
  if (!typ || *typ != "dpop+jwt") return fail("typ");
  const std::string* alg = text(*header, "alg");
  if (!alg || *alg != "EdDSA") return fail("alg");
  const json::Value* jwk = header->find("jwk");
  if (!jwk || !jwk->is_object() || jwk->as_object().size() != 3) return fail("jwk");
  const std::string* kty = text(*jwk, "kty");
  const std::string* crv = text(*jwk, "crv");
  const std::string* x = text(*jwk, "x");
  if (!kty || *kty != "OKP" || !crv || *crv != "Ed25519" || !x) return fail("jwk");
  auto key = base64url_decode(*x);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return fail("jwk");

  // libsodium refuses non-canonical signatures and small-order keys and R values.
  const std::string_view signed_part = proof.substr(0, d2);
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key->data()) != 0)
    return fail("signature");

  const std::string* htm = text(*claims, "htm");
  if (!htm || *htm != req.method) return fail("htm");
  const std::string* htu = text(*claims, "htu");
  if (!htu || *htu != account::dpop_htu(req.url)) return fail("htu");
  const json::Value* iat = claims->find("iat");
  if (!iat || !iat->is_u64()) return fail("iat");
  const int64_t at = static_cast<int64_t>(std::min<uint64_t>(iat->as_u64(), INT64_MAX / 2));
  if (at > req.now_s + kProofWindowS || at < req.now_s - kProofWindowS) return fail("iat");
  const std::string* jti = text(*claims, "jti");
  if (!jti || jti->empty()) return fail("jti");
  const std::string* ath = text(*claims, "ath");
  if (req.access_token) {
    if (!ath || *ath != base64url_encode(account::sha256(as_bytes(*req.access_token)))) return fail("ath");
  } else if (ath) {
    return fail("ath");
  }
  // Last, so that a refused proof does not use up its id.
  if (!replay.fresh(*jti, req.now_s)) return fail("jti");
  return account::device_jwk_thumbprint(std::span<const uint8_t, 32>(key->data(), 32));
}

}  // namespace quil::account_server
