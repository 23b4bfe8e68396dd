// Linked into the handshake fuzz target only, with -Wl,--wrap=crypto_pwhash: every password
// stretch runs at the smallest cost libsodium takes. At the protocol's own cost each run spends
// its time hashing (about a hundred runs a second); at this one the fuzzer explores the handshake.
// Whatever cost a datagram announces still reaches the code that checks it.
#include <sodium.h>

#include <cstddef>

extern "C" int __real_crypto_pwhash(unsigned char* out, unsigned long long outlen, const char* passwd,
                                    unsigned long long passwdlen, const unsigned char* salt,
                                    unsigned long long opslimit, size_t memlimit, int alg);

extern "C" int __wrap_crypto_pwhash(unsigned char* out, unsigned long long outlen, const char* passwd,
                                    unsigned long long passwdlen, const unsigned char* salt,
                                    unsigned long long /*opslimit*/, size_t /*memlimit*/, int alg) {
  return __real_crypto_pwhash(out, outlen, passwd, passwdlen, salt, crypto_pwhash_OPSLIMIT_MIN,
                              crypto_pwhash_MEMLIMIT_MIN, alg);
}
