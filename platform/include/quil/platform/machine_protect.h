#pragma once
// Machine-scope data protection, in the place of the system's own: a blob that any process of this
// computer holding the machine key can open, and nobody else. The blob is XChaCha20-Poly1305
// (24-byte nonce, then the sealed bytes with their tag) under a 32-byte key kept in a root-only file
// outside every state folder: QUIL_MACHINE_KEY, else "machine.key" in the machine-wide folder
// (places::program_data()). The key is made on first use with mode 0600.
//
// A blob sealed under another key, or changed by one bit, does not open.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/secure.h"

namespace quil::protect {

std::string machine_key_path();

tl::expected<std::vector<uint8_t>, std::string> protect_machine(std::span<const uint8_t> plain);
tl::expected<SecretBytes, std::string> unprotect_machine(std::span<const uint8_t> blob);

}  // namespace quil::protect
