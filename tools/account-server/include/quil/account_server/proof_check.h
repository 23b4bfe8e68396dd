#pragma once
// The stand-in's check of a proof of possession ("DPoP" header), as a real account server makes it.
// Pure logic: the proof text, what the request was, the server's clock and the ids already seen go in;
// the key's thumbprint or a refusal comes out. The caller keeps the seen ids (`ProofReplay`).
//
//   ProofReplay seen;
//   auto r = proof_check(header, {"GET", "https://127.0.0.1:8443/v1/me", token, now_s}, seen);
//   if (!r) reply 401 with a Problem naming r.error()
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::account_server {

// A proof's iat may differ this much from the server's clock, either way.
inline constexpr int64_t kProofWindowS = 60;

struct ProofRequest {
  std::string_view method;
  std::string_view url;                           // the server's own base URL + path (no query)
  std::optional<std::string_view> access_token;  // from "Authorization: DPoP <token>"
  int64_t now_s = 0;
};

// The ids of proofs accepted within the window; a second use of one is a replay.
class ProofReplay {
public:
  // False when `jti` was already seen; ids older than the window are forgotten.
  bool fresh(std::string_view jti, int64_t now_s);

private:
  std::mutex m_;
  std::map<std::string, int64_t, std::less<>> seen_;
};

// On success, the RFC 7638 thumbprint of the proof's key (what tokens are bound to).
// Errors are short reasons: "malformed", "typ", "alg", "jwk", "signature", "htm", "htu", "iat", "jti", "ath".
tl::expected<std::string, std::string> proof_check(std::string_view proof, const ProofRequest& req,
                                                   ProofReplay& replay);

}  // namespace quil::account_server
