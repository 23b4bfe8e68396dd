#include "quil/account_server/opaque_server.h"

#include "quil/base/random.h"

namespace quil::account_server {

using opaque::Bytes;

namespace {
void append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
}  // namespace

OpaqueServerSetup OpaqueServerSetup::generate() {
  OpaqueServerSetup s;
  s.oprf_seed = SecretBytes(opaque::Nh);
  random_bytes(s.oprf_seed.data(), s.oprf_seed.size());
  s.server_key.secret = opaque::random_scalar();
  s.server_key.public_key = opaque::scalar_mult_base(s.server_key.secret);
  return s;
}

tl::expected<OpaqueServerSetup, OpaqueServerError> OpaqueServerSetup::from(std::span<const uint8_t> oprf_seed,
                                                                           std::span<const uint8_t> server_private_key) {
  if (oprf_seed.size() != opaque::Nh || server_private_key.size() != opaque::Nsk)
    return tl::unexpected(OpaqueServerError::bad_message);
  OpaqueServerSetup s;
  s.oprf_seed = SecretBytes(oprf_seed);
  s.server_key.secret = opaque::Scalar(std::span<const uint8_t, 32>(server_private_key.data(), 32));
  s.server_key.public_key = opaque::scalar_mult_base(s.server_key.secret);
  if (!opaque::is_valid_element(s.server_key.public_key)) return tl::unexpected(OpaqueServerError::bad_message);
  return s;
}

tl::expected<OpaqueRecord, OpaqueServerError> OpaqueRecord::read(std::span<const uint8_t> bytes) {
  if (bytes.size() != opaque::kRegistrationRecordBytes) return tl::unexpected(OpaqueServerError::bad_message);
  auto pk = bytes.first(opaque::Npk);
  if (!opaque::is_valid_element(pk)) return tl::unexpected(OpaqueServerError::bad_message);
  OpaqueRecord r;
  std::copy(pk.begin(), pk.end(), r.client_public_key.begin());
  r.masking_key = SecretBytes(bytes.subspan(opaque::Npk, opaque::Nh));
  r.envelope.assign(bytes.begin() + opaque::Npk + opaque::Nh, bytes.end());
  return r;
}

std::vector<uint8_t> OpaqueRecord::bytes() const {
  Bytes b(client_public_key.begin(), client_public_key.end());
  append(b, masking_key.span());
  append(b, envelope);
  return b;
}

OpaqueServer::OpaqueServer(OpaqueServerSetup setup, std::string context)
    : setup_(std::move(setup)), context_(std::move(context)) {}

tl::expected<std::vector<uint8_t>, OpaqueServerError> OpaqueServer::registration_response(
    std::span<const uint8_t> request, std::span<const uint8_t> credential_id) const {
  if (request.size() != opaque::kRegistrationRequestBytes) return tl::unexpected(OpaqueServerError::bad_message);
  auto key = opaque::derive_oprf_key(setup_.oprf_seed.span(), credential_id);
  if (!key) return tl::unexpected(OpaqueServerError::internal);
  auto evaluated = opaque::oprf_blind_evaluate(key->secret, request);
  if (!evaluated) return tl::unexpected(OpaqueServerError::bad_message);
  Bytes out(evaluated->begin(), evaluated->end());
  append(out, setup_.server_key.public_key);
  return out;
}

tl::expected<std::pair<std::vector<uint8_t>, OpaqueServerLogin>, OpaqueServerError> OpaqueServer::login_start(
    const std::optional<OpaqueRecord>& record, std::span<const uint8_t> credential_id,
    std::span<const uint8_t> ke1) const {
  uint8_t random[3][32];
  random_bytes(random, sizeof random);
  Ke2Randomness r{random[0], random[1], random[2]};
  if (record) {
    auto out = login_start_with(*record, credential_id, ke1, r);
    secure_zero(random, sizeof random);
    return out;
  }
  // An unknown account: a fake record with a random client key and masking key. The reply looks like
  // any other, and the client's MAC will simply never match.
  OpaqueRecord fake;
  fake.client_public_key = opaque::scalar_mult_base(opaque::random_scalar());
  fake.masking_key = SecretBytes(opaque::Nh);
  random_bytes(fake.masking_key.data(), fake.masking_key.size());
  fake.envelope.resize(opaque::Ne);
  random_bytes(fake.envelope.data(), fake.envelope.size());
  auto out = login_start_with(fake, credential_id, ke1, r);
  secure_zero(random, sizeof random);
  return out;
}

tl::expected<std::pair<std::vector<uint8_t>, OpaqueServerLogin>, OpaqueServerError> OpaqueServer::login_start_with(
    const OpaqueRecord& record, std::span<const uint8_t> credential_id, std::span<const uint8_t> ke1,
    const Ke2Randomness& random) const {
  if (ke1.size() != opaque::kKe1Bytes) return tl::unexpected(OpaqueServerError::bad_message);
  auto blinded = ke1.first(opaque::Nok);
  auto client_keyshare = ke1.subspan(opaque::Nok + opaque::Nn, opaque::Npk);
  if (!opaque::is_valid_element(blinded) || !opaque::is_valid_element(client_keyshare))
    return tl::unexpected(OpaqueServerError::bad_message);

  // Credential response: evaluated element | masking nonce | masked (server public key | envelope).
  auto key = opaque::derive_oprf_key(setup_.oprf_seed.span(), credential_id);
  if (!key) return tl::unexpected(OpaqueServerError::internal);
  auto evaluated = opaque::oprf_blind_evaluate(key->secret, blinded);
  if (!evaluated) return tl::unexpected(OpaqueServerError::bad_message);
  SecretBytes pad = opaque::credential_response_pad(record.masking_key.span(), random.masking_nonce);
  Bytes plain(setup_.server_key.public_key.begin(), setup_.server_key.public_key.end());
  append(plain, record.envelope);
  Bytes credential_response(evaluated->begin(), evaluated->end());
  append(credential_response, random.masking_nonce);
  for (size_t i = 0; i < plain.size(); ++i) credential_response.push_back(static_cast<uint8_t>(plain[i] ^ pad[i]));

  auto share = opaque::derive_dh_key_pair(random.server_keyshare_seed);
  if (!share) return tl::unexpected(OpaqueServerError::internal);
  auto dh1 = opaque::scalar_mult(share->secret, client_keyshare);
  auto dh2 = opaque::scalar_mult(setup_.server_key.secret, client_keyshare);
  auto dh3 = opaque::scalar_mult(share->secret, record.client_public_key);
  if (!dh1 || !dh2 || !dh3) return tl::unexpected(OpaqueServerError::bad_message);
  SecretBytes ikm;
  ikm.append(dh1->data(), 32);
  ikm.append(dh2->data(), 32);
  ikm.append(dh3->data(), 32);

  Bytes pre = opaque::preamble(context_, record.client_public_key, ke1, setup_.server_key.public_key,
                               credential_response, random.server_nonce, share->public_key);
  opaque::SessionKeys keys = opaque::derive_session_keys(ikm.span(), pre);
  auto server_mac = opaque::hmac_sha512(keys.km2.span(), opaque::sha512(pre));
  Bytes transcript = pre;
  append(transcript, server_mac);
  auto client_mac = opaque::hmac_sha512(keys.km3.span(), opaque::sha512(transcript));

  Bytes ke2 = std::move(credential_response);
  append(ke2, random.server_nonce);
  append(ke2, share->public_key);
  append(ke2, server_mac);
  OpaqueServerLogin login{SecretBytes(client_mac.data(), client_mac.size()), std::move(keys.session_key)};
  secure_zero(client_mac.data(), client_mac.size());
  return std::make_pair(std::move(ke2), std::move(login));
}

bool OpaqueServer::login_finish(const OpaqueServerLogin& login, std::span<const uint8_t> ke3) {
  return ke3.size() == opaque::kKe3Bytes && equal_ct(login.expected_client_mac.span(), ke3);
}

}  // namespace quil::account_server
