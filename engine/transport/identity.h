#pragma once
// The endpoint's long-lived identity: an Ed25519 key pair kept as a 32-byte seed in "identity.key" in
// the data folder, and its X25519 form for the handshake's key agreements.
#include <cstddef>
#include <cstdint>

namespace kvx {

struct IdentityKeys {
  uint8_t ed_public[32];
  uint8_t ed_secret[64];  // libsodium's form: the seed followed by the public key
  uint8_t x_public[32];
  uint8_t x_secret[32];
};
static_assert(sizeof(IdentityKeys) == 160);

// Loads the key file at `path`, or creates it (with its missing folders) when there is none. A file
// that is not exactly 32 bytes is an error and is left alone. When several callers create the first
// key at the same moment, one file wins and every caller ends up with that one.
int identity_load_or_create(const char* path, IdentityKeys* out);

// Ed25519 detached signature with an already loaded key.
int identity_sign_raw(const IdentityKeys& keys, const uint8_t* msg, size_t len, uint8_t sig[64]);

// The short fingerprint people see: "xxxx-xxxx-xxxx" (14 characters and a zero; out holds >= 15 bytes).
void key_fingerprint(const uint8_t pub[32], char* out);

}  // namespace kvx
