#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quil::account_server {

namespace {

std::unique_ptr<EVP_PKEY, KeyFree> new_key() {
  return std::unique_ptr<EVP_PKEY, KeyFree>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::unique_ptr<X509, X509Free> new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                         const char* names = nullptr) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  const bool ok = issuer ? add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                               add_ext(cert.get(), signer, NID_subject_alt_name, names) &&
                               add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth")
                         : add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                               add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                               add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

tl::expected<TestCa, std::string> make_test_ca(const std::string& leaf_names) {
  TestCa ca;
  ca.ca_key = new_key();
  ca.leaf_key = new_key();
  if (!ca.ca_key || !ca.leaf_key) return tl::unexpected(std::string("cannot make test keys"));
  ca.ca_cert = new_cert(ca.ca_key.get(), "Quilmar test CA", nullptr, nullptr);
  if (!ca.ca_cert) return tl::unexpected(std::string("cannot make the test CA"));
  ca.leaf_cert = new_cert(ca.leaf_key.get(), "localhost", ca.ca_cert.get(), ca.ca_key.get(), leaf_names.c_str());
  if (!ca.leaf_cert) return tl::unexpected(std::string("cannot make the server certificate"));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca.ca_cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  ca.ca_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return ca;
}

}  // namespace quil::account_server
