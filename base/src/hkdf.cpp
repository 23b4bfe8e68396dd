#include "quil/base/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "quil/base/secure.h"

namespace quil {

void hmac_sha256(uint8_t out[32], std::span<const uint8_t> key, std::span<const uint8_t> message) {
  static const uint8_t no_key = 0;  // libsodium must not get a null pointer for an empty key
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &no_key : key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  crypto_auth_hmacsha256_final(&st, out);
  secure_zero(&st, sizeof st);
}

void hkdf_sha256_extract(uint8_t prk[32], std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static const uint8_t zeros[32] = {};
  hmac_sha256(prk, salt.empty() ? std::span<const uint8_t>(zeros, 32) : salt, ikm);
}

bool hkdf_sha256_expand(std::span<uint8_t> out, const uint8_t prk[32], std::span<const uint8_t> info) {
  if (out.size() > 255 * 32) return false;
  uint8_t t[32];
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk, 32);
    if (counter > 1) crypto_auth_hmacsha256_update(&st, t, 32);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t);
    secure_zero(&st, sizeof st);
    size_t take = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  secure_zero(t, sizeof t);
  return true;
}

bool hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info) {
  if (out.size() > 255 * 32) return false;
  uint8_t prk[32];
  hkdf_sha256_extract(prk, salt, ikm);
  bool ok = hkdf_sha256_expand(out, prk, info);
  secure_zero(prk, sizeof prk);
  return ok;
}

}  // namespace quil
