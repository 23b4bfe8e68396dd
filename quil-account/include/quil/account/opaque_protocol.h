#pragma once
// The OPAQUE-3DH protocol core (RFC 9807) over ristretto255-SHA512, shared by the client operations of
// this library and by the account server stand-in: the OPRF of RFC 9497 (mode 0), the KDF, MAC and hash
// (HKDF-SHA-512, HMAC-SHA-512, SHA-512), the envelope, the credential-response masking and the 3DH key
// schedule. The functions here take every random value as an argument, so that published test vectors
// can drive them; the operations that draw fresh randomness are in opaque.h (client) and the server.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/crypto.h"
#include "quil/account/key_stretch.h"

namespace quil::account::opaque {

inline constexpr size_t Nn = 32, Nseed = 32, Npk = 32, Nsk = 32, Nh = 64, Nm = 64, Nx = 64, Nok = 32;
inline constexpr size_t Ne = Nn + Nm;
inline constexpr size_t kRegistrationRequestBytes = Nok;                  // 32
inline constexpr size_t kRegistrationResponseBytes = Nok + Npk;           // 64
inline constexpr size_t kRegistrationRecordBytes = Npk + Nh + Ne;         // 192
inline constexpr size_t kKe1Bytes = Nok + Nn + Npk;                       // 96
inline constexpr size_t kMaskedResponseBytes = Npk + Ne;                  // 128
inline constexpr size_t kKe2Bytes = Nok + Nn + kMaskedResponseBytes + Nn + Npk + Nm;  // 320
inline constexpr size_t kKe3Bytes = Nm;                                   // 64

// The context label of every account login (21 bytes); registration has no context.
inline constexpr std::string_view kAccountContextLabel = "quilmar-account-login";
static_assert(kAccountContextLabel.size() == 21);

struct Config {
  KeyStretching ksf;
  std::string context;
};
// Argon2id 64 MiB / 3 passes / 4 lanes, context kAccountContextLabel.
Config account_config();

using Element = std::array<uint8_t, 32>;
using Scalar = FixedSecret<32>;
using Bytes = std::vector<uint8_t>;

// What can go wrong inside the protocol; the client turns these into its fixed error texts.
enum class Error { invalid_credentials, bad_message, reflected, internal };

// --- primitives --------------------------------------------------------------------------------------
std::array<uint8_t, 64> sha512(std::span<const uint8_t> data);
std::array<uint8_t, 64> hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data);
SecretBytes hkdf_sha512_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
SecretBytes hkdf_sha512_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);
// RFC 9380 expand_message_xmd with SHA-512.
Bytes expand_message_xmd(std::span<const uint8_t> msg, std::span<const uint8_t> dst, size_t length);

// A canonical encoding of a ristretto255 element other than the identity.
bool is_valid_element(std::span<const uint8_t> e);
std::optional<Element> scalar_mult(std::span<const uint8_t, 32> k, std::span<const uint8_t> element);
Element scalar_mult_base(std::span<const uint8_t, 32> k);
Scalar random_scalar();  // non-zero

// --- OPRF (RFC 9497, ristretto255-SHA512, OPRF mode) -------------------------------------------------
std::optional<Element> hash_to_group(std::span<const uint8_t> input);
Scalar hash_to_scalar(std::span<const uint8_t> input, std::span<const uint8_t> dst);
struct KeyPair {
  Scalar secret;
  Element public_key{};
};
tl::expected<KeyPair, Error> derive_key_pair(std::span<const uint8_t> seed, std::string_view info);
tl::expected<Element, Error> oprf_blind(std::span<const uint8_t> input, const Scalar& blind);
tl::expected<Element, Error> oprf_blind_evaluate(const Scalar& key, std::span<const uint8_t> blinded);
tl::expected<SecretBytes, Error> oprf_finalize(std::span<const uint8_t> input, const Scalar& blind,
                                               std::span<const uint8_t> evaluated);

// --- OPAQUE pieces ------------------------------------------------------------------------------------
// The OPRF key of one credential: DeriveKeyPair(Expand(oprf_seed, id | "OprfKey", Nok), "OPAQUE-DeriveKeyPair").
tl::expected<KeyPair, Error> derive_oprf_key(std::span<const uint8_t> oprf_seed, std::span<const uint8_t> credential_id);
tl::expected<KeyPair, Error> derive_dh_key_pair(std::span<const uint8_t> seed);
// server public key | len | server identity | len | client identity (identities default to the keys).
Bytes cleartext_credentials(std::span<const uint8_t> server_public_key, std::span<const uint8_t> client_public_key);

struct Envelope {
  Bytes envelope;          // nonce | auth tag
  Element client_public_key{};
  SecretBytes masking_key;
  SecretBytes export_key;
};
tl::expected<Envelope, Error> store_envelope(std::span<const uint8_t> randomized_password,
                                             std::span<const uint8_t> server_public_key,
                                             std::span<const uint8_t> envelope_nonce);
struct Recovered {
  Scalar client_private_key;
  Bytes cleartext_credentials;
  SecretBytes export_key;
};
tl::expected<Recovered, Error> recover_envelope(std::span<const uint8_t> randomized_password,
                                                std::span<const uint8_t> server_public_key,
                                                std::span<const uint8_t> envelope);

// Extract("", oprf_output | Stretch(oprf_output)).
tl::expected<SecretBytes, Error> randomized_password(const KeyStretching& ksf, std::span<const uint8_t> oprf_output);

// Expand(masking_key, masking_nonce | "CredentialResponsePad", Npk + Ne).
SecretBytes credential_response_pad(std::span<const uint8_t> masking_key, std::span<const uint8_t> masking_nonce);

// "OPAQUEv1-" | len | context | len | client identity | KE1 | len | server identity | credential response
// | server nonce | server key share.
Bytes preamble(std::string_view context, std::span<const uint8_t> client_identity, std::span<const uint8_t> ke1,
               std::span<const uint8_t> server_identity, std::span<const uint8_t> credential_response,
               std::span<const uint8_t> server_nonce, std::span<const uint8_t> server_keyshare);
struct SessionKeys {
  SecretBytes handshake_secret, km2, km3, session_key;
};
SessionKeys derive_session_keys(std::span<const uint8_t> ikm, std::span<const uint8_t> preamble);

// --- the client steps with their random values given ---------------------------------------------------
struct ClientRegistration {
  Scalar blind;
  Element blinded{};
  Bytes request;  // 32
};
tl::expected<ClientRegistration, Error> client_registration_request(std::span<const uint8_t> password,
                                                                    const Scalar& blind);
struct ClientRecord {
  Bytes record;  // 192
  SecretBytes randomized_password;
  SecretBytes export_key;
};
tl::expected<ClientRecord, Error> client_finalize_registration(const Config& cfg, const ClientRegistration& state,
                                                               std::span<const uint8_t> password,
                                                               std::span<const uint8_t> response,
                                                               std::span<const uint8_t> envelope_nonce);

struct ClientLogin {
  Scalar blind;
  Element blinded{};
  Scalar client_secret;  // ephemeral key share secret
  Bytes ke1;             // 96
};
tl::expected<ClientLogin, Error> client_ke1(std::span<const uint8_t> password, const Scalar& blind,
                                            std::span<const uint8_t> client_nonce,
                                            std::span<const uint8_t> client_keyshare_seed);
struct ClientFinish {
  Bytes ke3;  // 64
  SecretBytes session_key;
  SecretBytes export_key;
};
tl::expected<ClientFinish, Error> client_ke3(const Config& cfg, const ClientLogin& state,
                                             std::span<const uint8_t> password, std::span<const uint8_t> ke2);

}  // namespace quil::account::opaque
