#include "quil/account/opaque_protocol.h"

#include <sodium.h>

#include <cstring>

#include "quil/base/bytes.h"
#include "quil/base/random.h"

namespace quil::account::opaque {

namespace {


void append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void append(Bytes& b, std::string_view s) { append(b, as_bytes(s)); }
void append_u16(Bytes& b, size_t n) {
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
}
void append(SecretBytes& b, std::span<const uint8_t> s) { b.append(s.data(), s.size()); }

// "OPRFV1-" | mode 0 | "-" | suite
const Bytes& context_string() {
  static const Bytes c = [] {
    Bytes b;
    append(b, std::string_view("OPRFV1-"));
    b.push_back(0x00);
    append(b, std::string_view("-ristretto255-SHA512"));
    return b;
  }();
  return c;
}

Bytes dst_with(std::string_view prefix) {
  Bytes d;
  append(d, prefix);
  append(d, context_string());
  return d;
}

bool is_zero_scalar(const Scalar& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

}  // namespace

Config account_config() { return Config{KeyStretching{}, std::string(kAccountContextLabel)}; }

std::array<uint8_t, 64> sha512(std::span<const uint8_t> data) {
  quil::sodium_require();
  std::array<uint8_t, 64> d{};
  crypto_hash_sha512(d.data(), data.data(), data.size());
  return d;
}

std::array<uint8_t, 64> hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  quil::sodium_require();
  crypto_auth_hmacsha512_state st;
  static const uint8_t none = 0;  // libsodium wants a pointer even for an empty key
  crypto_auth_hmacsha512_init(&st, key.empty() ? &none : key.data(), key.size());
  crypto_auth_hmacsha512_update(&st, data.data(), data.size());
  std::array<uint8_t, 64> out{};
  crypto_auth_hmacsha512_final(&st, out.data());
  secure_zero(&st, sizeof st);
  return out;
}

SecretBytes hkdf_sha512_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  auto prk = hmac_sha512(salt, ikm);
  SecretBytes out(prk.data(), prk.size());
  secure_zero(prk.data(), prk.size());
  return out;
}

SecretBytes hkdf_sha512_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  quil::sodium_require();
  if (length > 255 * 64) std::abort();  // every use in the protocol asks for 32 to 128 bytes
  SecretBytes out;
  uint8_t t[64];
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha512_update(&st, t, sizeof t);
    crypto_auth_hmacsha512_update(&st, info.data(), info.size());
    crypto_auth_hmacsha512_update(&st, &counter, 1);
    crypto_auth_hmacsha512_final(&st, t);
    secure_zero(&st, sizeof st);
    out.append(t, std::min<size_t>(sizeof t, length - out.size()));
  }
  secure_zero(t, sizeof t);
  return out;
}

Bytes expand_message_xmd(std::span<const uint8_t> msg, std::span<const uint8_t> dst, size_t length) {
  quil::sodium_require();
  const size_t ell = (length + 63) / 64;
  if (ell > 255 || length > 65535 || dst.size() > 255) std::abort();  // fixed uses only
  Bytes dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<uint8_t>(dst.size()));

  crypto_hash_sha512_state st;
  static const uint8_t z_pad[128] = {};
  const uint8_t lib[3] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0};
  uint8_t b0[64], bi[64];
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, z_pad, sizeof z_pad);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_update(&st, lib, sizeof lib);
  crypto_hash_sha512_update(&st, dst_prime.data(), dst_prime.size());
  crypto_hash_sha512_final(&st, b0);

  Bytes out;
  for (size_t i = 1; i <= ell; ++i) {
    uint8_t x[64];
    for (size_t k = 0; k < 64; ++k) x[k] = i == 1 ? b0[k] : static_cast<uint8_t>(b0[k] ^ bi[k]);
    const uint8_t idx = static_cast<uint8_t>(i);
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, x, sizeof x);
    crypto_hash_sha512_update(&st, &idx, 1);
    crypto_hash_sha512_update(&st, dst_prime.data(), dst_prime.size());
    crypto_hash_sha512_final(&st, bi);
    out.insert(out.end(), bi, bi + std::min<size_t>(64, length - out.size()));
    secure_zero(x, sizeof x);
  }
  secure_zero(&st, sizeof st);
  secure_zero(b0, sizeof b0);
  secure_zero(bi, sizeof bi);
  return out;
}

bool is_valid_element(std::span<const uint8_t> e) {
  quil::sodium_require();
  return e.size() == 32 && crypto_core_ristretto255_is_valid_point(e.data()) == 1 && sodium_is_zero(e.data(), 32) != 1;
}

std::optional<Element> scalar_mult(std::span<const uint8_t, 32> k, std::span<const uint8_t> element) {
  if (!is_valid_element(element)) return std::nullopt;
  Element out{};
  // Refuses (non-zero) when the product is the identity.
  if (crypto_scalarmult_ristretto255(out.data(), k.data(), element.data()) != 0) return std::nullopt;
  return out;
}

Element scalar_mult_base(std::span<const uint8_t, 32> k) {
  quil::sodium_require();
  Element out{};
  crypto_scalarmult_ristretto255_base(out.data(), k.data());
  return out;
}

Scalar random_scalar() {
  quil::sodium_require();
  Scalar s;
  do {
    crypto_core_ristretto255_scalar_random(s.data());
  } while (is_zero_scalar(s));
  return s;
}

std::optional<Element> hash_to_group(std::span<const uint8_t> input) {
  Bytes u = expand_message_xmd(input, dst_with("HashToGroup-"), 64);
  Element e{};
  crypto_core_ristretto255_from_hash(e.data(), u.data());
  secure_zero(u.data(), u.size());  // a hash of the password: enough to test guesses against
  if (sodium_is_zero(e.data(), e.size()) == 1) return std::nullopt;
  return e;
}

Scalar hash_to_scalar(std::span<const uint8_t> input, std::span<const uint8_t> dst) {
  Bytes u = expand_message_xmd(input, dst, 64);
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), u.data());
  secure_zero(u.data(), u.size());
  return s;
}

tl::expected<KeyPair, Error> derive_key_pair(std::span<const uint8_t> seed, std::string_view info) {
  SecretBytes input(seed);
  const uint8_t len[2] = {static_cast<uint8_t>(info.size() >> 8), static_cast<uint8_t>(info.size())};
  input.append(len, 2);
  input.append(info.data(), info.size());
  input.append("", 1);  // the counter byte
  const Bytes dst = dst_with("DeriveKeyPair");
  for (unsigned counter = 0; counter < 256; ++counter) {
    input[input.size() - 1] = static_cast<uint8_t>(counter);
    KeyPair kp{hash_to_scalar(input.span(), dst), {}};
    if (is_zero_scalar(kp.secret)) continue;
    kp.public_key = scalar_mult_base(kp.secret);
    return kp;
  }
  return tl::unexpected(Error::internal);
}

tl::expected<Element, Error> oprf_blind(std::span<const uint8_t> input, const Scalar& blind) {
  auto point = hash_to_group(input);
  if (!point) return tl::unexpected(Error::internal);
  auto blinded = scalar_mult(blind, *point);
  if (!blinded) return tl::unexpected(Error::internal);
  return *blinded;
}

tl::expected<Element, Error> oprf_blind_evaluate(const Scalar& key, std::span<const uint8_t> blinded) {
  auto e = scalar_mult(key, blinded);
  if (!e) return tl::unexpected(Error::bad_message);
  return *e;
}

tl::expected<SecretBytes, Error> oprf_finalize(std::span<const uint8_t> input, const Scalar& blind,
                                               std::span<const uint8_t> evaluated) {
  quil::sodium_require();
  Scalar inverse;
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) return tl::unexpected(Error::internal);
  auto unblinded = scalar_mult(inverse, evaluated);
  if (!unblinded) return tl::unexpected(Error::bad_message);
  SecretBytes h;
  const uint8_t len[2] = {static_cast<uint8_t>(input.size() >> 8), static_cast<uint8_t>(input.size())};
  const uint8_t elen[2] = {0, 32};
  h.append(len, 2);
  h.append(input.data(), input.size());
  h.append(elen, 2);
  h.append(unblinded->data(), unblinded->size());
  h.append("Finalize", 8);
  auto out = sha512(h.span());
  SecretBytes result(out.data(), out.size());
  secure_zero(out.data(), out.size());
  secure_zero(unblinded->data(), unblinded->size());
  return result;
}

tl::expected<KeyPair, Error> derive_oprf_key(std::span<const uint8_t> oprf_seed, std::span<const uint8_t> credential_id) {
  Bytes info(credential_id.begin(), credential_id.end());
  append(info, std::string_view("OprfKey"));
  SecretBytes seed = hkdf_sha512_expand(oprf_seed, info, Nok);
  return derive_key_pair(seed.span(), "OPAQUE-DeriveKeyPair");
}

tl::expected<KeyPair, Error> derive_dh_key_pair(std::span<const uint8_t> seed) {
  return derive_key_pair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
}

Bytes cleartext_credentials(std::span<const uint8_t> server_public_key, std::span<const uint8_t> client_public_key) {
  // No identities are configured: each side is named by its public key.
  Bytes c;
  append(c, server_public_key);
  append_u16(c, server_public_key.size());
  append(c, server_public_key);
  append_u16(c, client_public_key.size());
  append(c, client_public_key);
  return c;
}

namespace {
SecretBytes expand_with_nonce(std::span<const uint8_t> rp, std::span<const uint8_t> nonce, std::string_view label,
                              size_t length) {
  Bytes info(nonce.begin(), nonce.end());
  append(info, label);
  return hkdf_sha512_expand(rp, info, length);
}

std::array<uint8_t, 64> envelope_tag(std::span<const uint8_t> auth_key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> cleartext) {
  Bytes msg(nonce.begin(), nonce.end());
  append(msg, cleartext);
  return hmac_sha512(auth_key, msg);
}
}  // namespace

tl::expected<Envelope, Error> store_envelope(std::span<const uint8_t> rp, std::span<const uint8_t> server_public_key,
                                             std::span<const uint8_t> envelope_nonce) {
  Envelope env;
  env.masking_key = hkdf_sha512_expand(rp, as_bytes("MaskingKey"), Nh);
  SecretBytes auth_key = expand_with_nonce(rp, envelope_nonce, "AuthKey", Nh);
  env.export_key = expand_with_nonce(rp, envelope_nonce, "ExportKey", Nh);
  SecretBytes seed = expand_with_nonce(rp, envelope_nonce, "PrivateKey", Nseed);
  auto kp = derive_dh_key_pair(seed.span());
  if (!kp) return tl::unexpected(kp.error());
  env.client_public_key = kp->public_key;
  auto tag = envelope_tag(auth_key.span(), envelope_nonce,
                          cleartext_credentials(server_public_key, kp->public_key));
  env.envelope.assign(envelope_nonce.begin(), envelope_nonce.end());
  append(env.envelope, tag);
  return env;
}

tl::expected<Recovered, Error> recover_envelope(std::span<const uint8_t> rp, std::span<const uint8_t> server_public_key,
                                                std::span<const uint8_t> envelope) {
  if (envelope.size() != Ne) return tl::unexpected(Error::bad_message);
  auto nonce = envelope.first(Nn);
  SecretBytes auth_key = expand_with_nonce(rp, nonce, "AuthKey", Nh);
  SecretBytes seed = expand_with_nonce(rp, nonce, "PrivateKey", Nseed);
  auto kp = derive_dh_key_pair(seed.span());
  if (!kp) return tl::unexpected(kp.error());
  Recovered r{kp->secret, cleartext_credentials(server_public_key, kp->public_key), {}};
  auto expected = envelope_tag(auth_key.span(), nonce, r.cleartext_credentials);
  if (!equal_ct(expected, envelope.subspan(Nn))) return tl::unexpected(Error::invalid_credentials);
  r.export_key = expand_with_nonce(rp, nonce, "ExportKey", Nh);
  return r;
}

tl::expected<SecretBytes, Error> randomized_password(const KeyStretching& ksf, std::span<const uint8_t> oprf_output) {
  auto stretched = stretch_key(ksf, oprf_output);
  if (!stretched) return tl::unexpected(Error::internal);
  SecretBytes ikm(oprf_output);
  ikm.append(stretched->data(), stretched->size());
  return hkdf_sha512_extract({}, ikm.span());
}

SecretBytes credential_response_pad(std::span<const uint8_t> masking_key, std::span<const uint8_t> masking_nonce) {
  return expand_with_nonce(masking_key, masking_nonce, "CredentialResponsePad", kMaskedResponseBytes);
}

Bytes preamble(std::string_view context, std::span<const uint8_t> client_identity, std::span<const uint8_t> ke1,
               std::span<const uint8_t> server_identity, std::span<const uint8_t> credential_response,
               std::span<const uint8_t> server_nonce, std::span<const uint8_t> server_keyshare) {
  Bytes p;
  append(p, std::string_view("OPAQUEv1-"));
  append_u16(p, context.size());
  append(p, context);
  append_u16(p, client_identity.size());
  append(p, client_identity);
  append(p, ke1);
  append_u16(p, server_identity.size());
  append(p, server_identity);
  append(p, credential_response);
  append(p, server_nonce);
  append(p, server_keyshare);
  return p;
}

namespace {
// Expand-Label(secret, label, context, Nx) with the "OPAQUE-" prefix.
SecretBytes derive_secret(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> context) {
  Bytes info;
  append_u16(info, Nx);
  info.push_back(static_cast<uint8_t>(7 + label.size()));
  append(info, std::string_view("OPAQUE-"));
  append(info, label);
  info.push_back(static_cast<uint8_t>(context.size()));
  append(info, context);
  return hkdf_sha512_expand(secret, info, Nx);
}
}  // namespace

SessionKeys derive_session_keys(std::span<const uint8_t> ikm, std::span<const uint8_t> pre) {
  SecretBytes prk = hkdf_sha512_extract({}, ikm);
  auto transcript = sha512(pre);
  SessionKeys k;
  k.handshake_secret = derive_secret(prk.span(), "HandshakeSecret", transcript);
  k.session_key = derive_secret(prk.span(), "SessionKey", transcript);
  k.km2 = derive_secret(k.handshake_secret.span(), "ServerMAC", {});
  k.km3 = derive_secret(k.handshake_secret.span(), "ClientMAC", {});
  return k;
}

namespace {
// The server's evaluated element, checked and unblinded, stretched into the randomized password.
tl::expected<SecretBytes, Error> password_from_response(const Config& cfg, std::span<const uint8_t> password,
                                                        const Scalar& blind, const Element& blinded,
                                                        std::span<const uint8_t> evaluated) {
  if (!is_valid_element(evaluated)) return tl::unexpected(Error::bad_message);
  if (equal_ct(evaluated, blinded)) return tl::unexpected(Error::reflected);
  auto output = oprf_finalize(password, blind, evaluated);
  if (!output) return tl::unexpected(output.error());
  return randomized_password(cfg.ksf, output->span());
}
}  // namespace

tl::expected<ClientRegistration, Error> client_registration_request(std::span<const uint8_t> password,
                                                                    const Scalar& blind) {
  auto blinded = oprf_blind(password, blind);
  if (!blinded) return tl::unexpected(blinded.error());
  return ClientRegistration{blind, *blinded, Bytes(blinded->begin(), blinded->end())};
}

tl::expected<ClientRecord, Error> client_finalize_registration(const Config& cfg, const ClientRegistration& state,
                                                               std::span<const uint8_t> password,
                                                               std::span<const uint8_t> response,
                                                               std::span<const uint8_t> envelope_nonce) {
  if (response.size() != kRegistrationResponseBytes) return tl::unexpected(Error::bad_message);
  auto evaluated = response.first(Nok);
  auto server_public_key = response.subspan(Nok, Npk);
  if (!is_valid_element(server_public_key)) return tl::unexpected(Error::bad_message);
  auto rp = password_from_response(cfg, password, state.blind, state.blinded, evaluated);
  if (!rp) return tl::unexpected(rp.error());
  auto env = store_envelope(rp->span(), server_public_key, envelope_nonce);
  if (!env) return tl::unexpected(env.error());
  ClientRecord out;
  append(out.record, env->client_public_key);
  append(out.record, env->masking_key.span());
  append(out.record, env->envelope);
  out.randomized_password = std::move(*rp);
  out.export_key = std::move(env->export_key);
  return out;
}

tl::expected<ClientLogin, Error> client_ke1(std::span<const uint8_t> password, const Scalar& blind,
                                            std::span<const uint8_t> client_nonce,
                                            std::span<const uint8_t> client_keyshare_seed) {
  auto blinded = oprf_blind(password, blind);
  if (!blinded) return tl::unexpected(blinded.error());
  auto share = derive_dh_key_pair(client_keyshare_seed);
  if (!share) return tl::unexpected(share.error());
  ClientLogin st{blind, *blinded, share->secret, {}};
  append(st.ke1, *blinded);
  append(st.ke1, client_nonce);
  append(st.ke1, share->public_key);
  return st;
}

tl::expected<ClientFinish, Error> client_ke3(const Config& cfg, const ClientLogin& state,
                                             std::span<const uint8_t> password, std::span<const uint8_t> ke2) {
  if (ke2.size() != kKe2Bytes) return tl::unexpected(Error::bad_message);
  auto credential_response = ke2.first(Nok + Nn + kMaskedResponseBytes);
  auto evaluated = ke2.first(Nok);
  auto masking_nonce = ke2.subspan(Nok, Nn);
  auto masked = ke2.subspan(Nok + Nn, kMaskedResponseBytes);
  auto server_nonce = ke2.subspan(credential_response.size(), Nn);
  auto server_keyshare = ke2.subspan(credential_response.size() + Nn, Npk);
  auto server_mac = ke2.subspan(credential_response.size() + Nn + Npk, Nm);
  if (!is_valid_element(server_keyshare)) return tl::unexpected(Error::bad_message);
  auto rp = password_from_response(cfg, password, state.blind, state.blinded, evaluated);
  if (!rp) return tl::unexpected(rp.error());
  SecretBytes masking_key = hkdf_sha512_expand(rp->span(), as_bytes("MaskingKey"), Nh);
  SecretBytes unmasked = credential_response_pad(masking_key.span(), masking_nonce);
  for (size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= masked[i];
  auto server_public_key = unmasked.span().first(Npk);
  if (!is_valid_element(server_public_key)) return tl::unexpected(Error::invalid_credentials);
  auto rec = recover_envelope(rp->span(), server_public_key, unmasked.span().subspan(Npk));
  if (!rec) return tl::unexpected(rec.error());

  auto dh1 = scalar_mult(state.client_secret, server_keyshare);
  auto dh2 = scalar_mult(state.client_secret, server_public_key);
  auto dh3 = scalar_mult(rec->client_private_key, server_keyshare);
  if (!dh1 || !dh2 || !dh3) return tl::unexpected(Error::invalid_credentials);
  SecretBytes ikm;
  append(ikm, *dh1);
  append(ikm, *dh2);
  append(ikm, *dh3);
  secure_zero(dh1->data(), 32);
  secure_zero(dh2->data(), 32);
  secure_zero(dh3->data(), 32);

  // Identities are the public keys: the client's from the recovered credentials, the server's unmasked.
  auto client_public_key = std::span<const uint8_t>(rec->cleartext_credentials).subspan(Npk + 2 + Npk + 2, Npk);
  Bytes pre = preamble(cfg.context, client_public_key, state.ke1, server_public_key, credential_response, server_nonce,
                       server_keyshare);
  SessionKeys keys = derive_session_keys(ikm.span(), pre);
  auto expected_server_mac = hmac_sha512(keys.km2.span(), sha512(pre));
  if (!equal_ct(expected_server_mac, server_mac)) return tl::unexpected(Error::invalid_credentials);
  Bytes transcript = pre;
  append(transcript, expected_server_mac);
  auto client_mac = hmac_sha512(keys.km3.span(), sha512(transcript));
  ClientFinish out{Bytes(client_mac.begin(), client_mac.end()), std::move(keys.session_key), std::move(rec->export_key)};
  return out;
}

}  // namespace quil::account::opaque
