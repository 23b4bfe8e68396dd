// Keys and detached signatures for the simulated signature check, as hexadecimal text:
//   quil-sign keygen <secret-key-file> <public-key-file>
//   quil-sign sign <secret-key-file> <file>      writes <file>.sig
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "quil/base/hex.h"

namespace {

std::string read_all(const char* p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc == 4 && std::strcmp(argv[1], "keygen") == 0) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::ofstream(argv[2], std::ios::trunc) << quil::hex_encode(sk, sizeof sk) << '\n';
    std::ofstream(argv[3], std::ios::trunc) << quil::hex_encode(pk, sizeof pk) << '\n';
    sodium_memzero(sk, sizeof sk);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "sign") == 0) {
    std::string text = read_all(argv[2]);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (!quil::hex_decode_into(text, std::span<uint8_t>(sk, sizeof sk))) return 1;
    const std::string data = read_all(argv[3]);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    sodium_memzero(sk, sizeof sk);
    std::ofstream(std::string(argv[3]) + ".sig", std::ios::trunc) << quil::hex_encode(sig, sizeof sig) << '\n';
    return 0;
  }
  std::fprintf(stderr, "usage: quil-sign keygen <secret> <public> | sign <secret> <file>\n");
  return 2;
}
