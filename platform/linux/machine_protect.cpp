#include "quil/platform/machine_protect.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quil/base/atomic_file.h"
#include "quil/platform/places.h"

namespace quil::protect {
namespace {

constexpr size_t kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

tl::expected<SecretBytes, std::string> load_key(bool create) {
  const std::string path = machine_key_path();
  auto bytes = read_file(path, 4096);
  if (!bytes && bytes.error().code == ENOENT && create) {
    SecretBytes fresh(kKey);
    randombytes_buf(fresh.data(), fresh.size());
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) (void)make_dirs(dir.string(), 0755);
    auto made = create_file_atomic(path, fresh.span(), 0600);
    if (!made) return tl::unexpected("machine key not made: " + made.error().message);
    bytes = read_file(path, 4096);
  }
  if (!bytes) return tl::unexpected("machine key unreadable: " + bytes.error().message);
  SecretBytes key(bytes->data(), bytes->size());
  secure_zero(bytes->data(), bytes->size());
  if (key.size() != kKey) return tl::unexpected(std::string("machine key has the wrong length"));
  return key;
}

}  // namespace

std::string machine_key_path() {
  const char* v = std::getenv("QUIL_MACHINE_KEY");
  if (v && *v) return v;
  return (places::program_data() / "machine.key").string();
}

tl::expected<std::vector<uint8_t>, std::string> protect_machine(std::span<const uint8_t> plain) {
  if (sodium_init() < 0) return tl::unexpected(std::string("no crypto library"));
  auto key = load_key(true);
  if (!key) return tl::unexpected(key.error());
  std::vector<uint8_t> blob(kNonce + plain.size() + kTag);
  randombytes_buf(blob.data(), kNonce);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kNonce, &n, plain.data(), plain.size(), nullptr, 0,
                                             nullptr, blob.data(), key->data());
  return blob;
}

tl::expected<SecretBytes, std::string> unprotect_machine(std::span<const uint8_t> blob) {
  if (sodium_init() < 0) return tl::unexpected(std::string("no crypto library"));
  if (blob.size() < kNonce + kTag) return tl::unexpected(std::string("blob too short"));
  auto key = load_key(false);
  if (!key) return tl::unexpected(key.error());
  SecretBytes plain(blob.size() - kNonce - kTag);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, blob.data() + kNonce,
                                                 blob.size() - kNonce, nullptr, 0, blob.data(), key->data()) != 0)
    return tl::unexpected(std::string("the blob does not open under this machine's key"));
  return plain;
}

}  // namespace quil::protect
