// The demo: runs what the system can do so far and says what it did.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "korvex/engine.h"
#include "quil/base/hex.h"

namespace {
void say(const std::string& line) { log_print_wrap("demo", line.c_str()); }
}  // namespace

int main() {
  char tmpl[] = "/tmp/quil-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  say("data folder " + dir);

  uint8_t pk[32];
  if (identity_peek_public_key(dir.c_str(), pk) == 1) say("no identity yet: the folder has no identity.key");

  const std::string message = "hello from the quilmar demo";
  uint8_t sig[64];
  if (identity_sign(dir.c_str(), reinterpret_cast<const uint8_t*>(message.data()), message.size(), sig) != 0) {
    say("signing failed");
    return 1;
  }
  if (identity_peek_public_key(dir.c_str(), pk) != 0) {
    say("the identity key could not be read back");
    return 1;
  }
  say("identity created: public key " + quil::hex_encode(pk, sizeof pk));
  const bool ok = crypto_sign_verify_detached(sig, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                              pk) == 0;
  say(std::string("signed \"") + message + "\": the signature " + (ok ? "verifies" : "does NOT verify"));

  std::filesystem::remove_all(dir);
  say("done; later versions of this demo run a whole remote session");
  return ok ? 0 : 1;
}
