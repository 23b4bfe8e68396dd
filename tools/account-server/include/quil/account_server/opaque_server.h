#pragma once
// The server side of OPAQUE-3DH (RFC 9807) over ristretto255-SHA512, for the account server stand-in:
// registration responses, KE2 with its expected client MAC, and the check of KE3. Unknown accounts get
// a response built from a fake record, so that a login cannot tell a missing account from a wrong password.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/opaque_protocol.h"

namespace quil::account_server {

namespace opaque = quil::account::opaque;

enum class OpaqueServerError { bad_message, internal };

struct OpaqueServerSetup {
  SecretBytes oprf_seed;       // 64 bytes
  opaque::KeyPair server_key;  // the server's long-term ristretto255 key pair

  static OpaqueServerSetup generate();
  static tl::expected<OpaqueServerSetup, OpaqueServerError> from(std::span<const uint8_t> oprf_seed,
                                                                 std::span<const uint8_t> server_private_key);
};

// A client's registration record, checked: client public key (32), masking key (64), envelope (96).
struct OpaqueRecord {
  opaque::Element client_public_key{};
  SecretBytes masking_key;
  std::vector<uint8_t> envelope;

  static tl::expected<OpaqueRecord, OpaqueServerError> read(std::span<const uint8_t> bytes);
  std::vector<uint8_t> bytes() const;
};

// What the server keeps between KE2 and KE3 of one login.
struct OpaqueServerLogin {
  SecretBytes expected_client_mac;
  SecretBytes session_key;
};

struct Ke2Randomness {
  std::span<const uint8_t> masking_nonce, server_nonce, server_keyshare_seed;  // 32 bytes each
};

class OpaqueServer {
public:
  explicit OpaqueServer(OpaqueServerSetup setup, std::string context = std::string(opaque::kAccountContextLabel));

  const opaque::Element& public_key() const { return setup_.server_key.public_key; }

  // The 64-byte registration response to a 32-byte registration request.
  tl::expected<std::vector<uint8_t>, OpaqueServerError> registration_response(
      std::span<const uint8_t> request, std::span<const uint8_t> credential_id) const;

  // KE2 (320 bytes) for KE1; `record` none means the account is unknown.
  tl::expected<std::pair<std::vector<uint8_t>, OpaqueServerLogin>, OpaqueServerError> login_start(
      const std::optional<OpaqueRecord>& record, std::span<const uint8_t> credential_id,
      std::span<const uint8_t> ke1) const;
  tl::expected<std::pair<std::vector<uint8_t>, OpaqueServerLogin>, OpaqueServerError> login_start_with(
      const OpaqueRecord& record, std::span<const uint8_t> credential_id, std::span<const uint8_t> ke1,
      const Ke2Randomness& random) const;

  // True when KE3 is the client MAC this login expects (an empty or wrong-size KE3 is simply false).
  static bool login_finish(const OpaqueServerLogin& login, std::span<const uint8_t> ke3);

private:
  OpaqueServerSetup setup_;
  std::string context_;
};

}  // namespace quil::account_server
