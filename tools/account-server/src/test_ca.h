#pragma once
// A throw-away certificate authority and one server certificate it signs, made in memory at start.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <tl/expected.hpp>

namespace quil::account_server {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCa {
  std::unique_ptr<X509, X509Free> ca_cert;
  std::unique_ptr<EVP_PKEY, KeyFree> ca_key;
  std::unique_ptr<X509, X509Free> leaf_cert;  // for the names asked for (by default 127.0.0.1, ::1, localhost)
  std::unique_ptr<EVP_PKEY, KeyFree> leaf_key;
  std::string ca_pem;
};

// `leaf_names`: the server certificate's subject alternative names, in OpenSSL's form.
tl::expected<TestCa, std::string> make_test_ca(const std::string& leaf_names = "IP:127.0.0.1,IP:::1,DNS:localhost");

}  // namespace quil::account_server
