#include "identity.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto.h"
#include "korvex/engine.h"
#include "log.h"
#include "quil/base/atomic_file.h"

namespace kvx {
namespace {

constexpr size_t kSeedBytes = 32;
constexpr size_t kMaxFolderBytes = 511;
constexpr size_t kMaxPathBytes = 511;
constexpr char kFingerprintLabel[] = "korvex-fpr1";  // fixed: fingerprints are shown to people and logged
static_assert(sizeof kFingerprintLabel - 1 == 11);

enum class ReadResult { ok, missing, error };

// Reads the seed into `seed`; anything but exactly 32 bytes is an error. The stream is unbuffered so
// that no copy of the seed is left in a stdio buffer.
ReadResult read_seed(const char* path, uint8_t seed[kSeedBytes]) {
  errno = 0;
  FILE* f = file_open_utf8(path, "rb");
  if (!f) return errno == ENOENT ? ReadResult::missing : ReadResult::error;
  std::setvbuf(f, nullptr, _IONBF, 0);
  uint8_t buf[kSeedBytes + 1];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || n != kSeedBytes) {
    secure_zero(buf, sizeof buf);
    return ReadResult::error;
  }
  std::memcpy(seed, buf, kSeedBytes);
  secure_zero(buf, sizeof buf);
  return ReadResult::ok;
}

int expand(const uint8_t seed[kSeedBytes], IdentityKeys* out) {
  if (crypto_sign_seed_keypair(out->ed_public, out->ed_secret, seed) != 0 ||
      crypto_sign_ed25519_pk_to_curve25519(out->x_public, out->ed_public) != 0 ||
      crypto_sign_ed25519_sk_to_curve25519(out->x_secret, out->ed_secret) != 0) {
    secure_zero(out, sizeof *out);
    return -1;
  }
  return 0;
}

// The folders of a key path: for a drive path ("C:/...") everything after "C:/", else after the first
// character, so the root itself is never created.
bool make_parent_folders(const std::string& path) {
  size_t start = (path.size() >= 2 && path[1] == ':') ? 3 : 1;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash < start) return true;
  return static_cast<bool>(quil::make_dirs(path.substr(0, slash)));
}

// Creates a fresh key at `path` without replacing one that is there. When another caller's key got
// there first, that key is read back and used instead of ours.
int create_identity(const char* path, IdentityKeys* out) {
  uint8_t seed[kSeedBytes];
  random_bytes(seed, sizeof seed);
  int rc = -1;
  if (make_parent_folders(path)) {
    auto made = quil::create_file_atomic(path, std::span<const uint8_t>(seed, sizeof seed), 0600);
    if (made && *made == quil::CreateResult::created) {
      rc = expand(seed, out);
    } else if (made) {
      secure_zero(seed, sizeof seed);
      rc = read_seed(path, seed) == ReadResult::ok ? expand(seed, out) : -1;
    } else {
      log_print("ep", "cannot create %s: %s", path, made.error().message.c_str());
    }
  }
  secure_zero(seed, sizeof seed);
  return rc;
}

// Checks the folder and forms "<dir>/identity.key"; false when out of bounds.
bool key_path(const char* dir, std::string* path) {
  if (!dir) return false;
  size_t len = std::strlen(dir);
  if (len == 0 || len > kMaxFolderBytes) return false;
  *path = std::string(dir) + "/identity.key";
  return path->size() <= kMaxPathBytes;
}

bool overlaps(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  auto ua = reinterpret_cast<uintptr_t>(a), ub = reinterpret_cast<uintptr_t>(b);
  return ua < ub + blen && ub < ua + alen;
}

}  // namespace

int identity_load_or_create(const char* path, IdentityKeys* out) {
  if (!path || !out) return -1;
  uint8_t seed[kSeedBytes];
  int rc;
  switch (read_seed(path, seed)) {
    case ReadResult::ok:
      rc = expand(seed, out);
      break;
    case ReadResult::missing:
      rc = create_identity(path, out);
      break;
    default:
      rc = -1;
  }
  secure_zero(seed, sizeof seed);
  return rc;
}

int identity_sign_raw(const IdentityKeys& keys, const uint8_t* msg, size_t len, uint8_t sig[64]) {
  if (!sig || (!msg && len)) return -1;
  return crypto_sign_detached(sig, nullptr, msg, len, keys.ed_secret) == 0 ? 0 : -1;
}

void key_fingerprint(const uint8_t pub[32], char* out) {
  uint8_t h[32];
  blake2b_keyed(h, pub, 32, reinterpret_cast<const uint8_t*>(kFingerprintLabel), sizeof kFingerprintLabel - 1);
  std::snprintf(out, 15, "%02x%02x-%02x%02x-%02x%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
}

}  // namespace kvx

extern "C" int identity_peek_public_key(const char* dir, uint8_t out[32]) {
  if (!out) return -1;
  std::memset(out, 0, 32);
  std::string path;
  if (!kvx::key_path(dir, &path) || kvx::crypto_ready() != 0) return -1;
  uint8_t seed[kvx::kSeedBytes];
  kvx::ReadResult r = kvx::read_seed(path.c_str(), seed);
  if (r == kvx::ReadResult::missing) return 1;
  if (r != kvx::ReadResult::ok) return -1;
  kvx::IdentityKeys keys;
  int rc = kvx::expand(seed, &keys);
  if (rc == 0) std::memcpy(out, keys.ed_public, 32);
  kvx::secure_zero(seed, sizeof seed);
  kvx::secure_zero(&keys, sizeof keys);
  return rc;
}

extern "C" int identity_sign(const char* dir, const uint8_t* msg, size_t len, uint8_t sig[64]) {
  if (!sig) return -1;
  std::memset(sig, 0, 64);
  if (!msg || len == 0 || len > 4096 || kvx::overlaps(msg, len, sig, 64)) return -1;
  std::string path;
  if (!kvx::key_path(dir, &path) || kvx::crypto_ready() != 0) return -1;
  kvx::IdentityKeys keys;
  if (kvx::identity_load_or_create(path.c_str(), &keys) != 0) return -1;
  uint8_t tmp[64];
  int rc = -1;
  if (kvx::identity_sign_raw(keys, msg, len, tmp) == 0 && crypto_sign_verify_detached(tmp, msg, len, keys.ed_public) == 0) {
    std::memcpy(sig, tmp, 64);
    rc = 0;
  }
  kvx::secure_zero(tmp, sizeof tmp);
  kvx::secure_zero(&keys, sizeof keys);
  return rc;
}
