// The demo: runs what the project can do so far and says what it did.
#include <cstdio>

#include "quil/base/hex.h"
#include "quil/base/random.h"

int main() {
  uint8_t nonce[8];
  quil::random_bytes(nonce, sizeof nonce);
  std::printf("quilmar demo: the base library is built (random sample %s).\n",
              quil::hex_encode(nonce, sizeof nonce).c_str());
  return 0;
}
