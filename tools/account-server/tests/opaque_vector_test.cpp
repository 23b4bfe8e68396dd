#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quil/account/opaque.h"
#include "quil/account_server/opaque_server.h"
#include "quil/base/hex.h"

using namespace quil;
using namespace quil::account;
using namespace quil::account_server;

namespace {

// RFC 9807 real test vector 1, OPAQUE-3DH over ristretto255-SHA512 with the identity key-stretching
// function, context "OPAQUE-POC" and no identities.
const std::map<std::string, std::string> kRfc = {
    {"oprf_seed",
      "f433d0227b0b9dd54f7c4422b600e764e47fb503f1f9a0f0a47c6606b054a7fdc65347f1a08f277e22358bbabe26f823"
      "fca82c7848e9a75661f4ec5d5c1989ef"},
    {"credential_identifier",
      "31323334"},
    {"password",
      "436f7272656374486f72736542617474657279537461706c65"},
    {"envelope_nonce",
      "ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfec"},
    {"masking_nonce",
      "38fe59af0df2c79f57b8780278f5ae47355fe1f817119041951c80f612fdfc6d"},
    {"server_private_key",
      "47451a85372f8b3537e249d7b54188091fb18edde78094b43e2ba42b5eb89f0d"},
    {"server_public_key",
      "b2fe7af9f48cc502d016729d2fe25cdd433f2c4bc904660b2a382c9b79df1a78"},
    {"server_nonce",
      "71cd9960ecef2fe0d0f7494986fa3d8b2bb01963537e60efb13981e138e3d4a1"},
    {"client_nonce",
      "da7e07376d6d6f034cfa9bb537d11b8c6b4238c334333d1f0aebb380cae6a6cc"},
    {"client_keyshare_seed",
      "82850a697b42a505f5b68fcdafce8c31f0af2b581f063cf1091933541936304b"},
    {"server_keyshare_seed",
      "05a4f54206eef1ba2f615bc0aa285cb22f26d1153b5b40a1e85ff80da12f982f"},
    {"blind_registration",
      "76cfbfe758db884bebb33582331ba9f159720ca8784a2a070a265d9c2d6abe01"},
    {"blind_login",
      "6ecc102d2e7a7cf49617aad7bbe188556792d4acd60a1a8a8d2b65d4b0790308"},
    {"client_public_key",
      "76a845464c68a5d2f7e442436bb1424953b17d3e2e289ccbaccafb57ac5c3675"},
    {"auth_key",
      "6cd32316f18d72a9a927a83199fa030663a38ce0c11fbaef82aa90037730494fc555c4d49506284516edd1628c27965b"
      "7555a4ebfed2223199f6c67966dde822"},
    {"randomized_password",
      "aac48c25ab036e30750839d31d6e73007344cb1155289fb7d329beb932e9adeea73d5d5c22a0ce1952f8aba6d6600761"
      "5cd1698d4ac85ef1fcf150031d1435d9"},
    {"envelope",
      "ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfec634b0f5b96109c198a8027da51854c35"
      "bee90d1e1c781806d07d49b76de6a28b8d9e9b6c93b9f8b64d16dddd9c5bfb5fea48ee8fd2f75012a8b308605cdd8ba5"},
    {"handshake_secret",
      "81263cb85a0cfa12450f0f388de4e92291ec4c7c7a0878b624550ff528726332f1298fc6cc822a432c89504347c7a2cc"
      "d70316ae3da6a15e0399e6db3f7c1b12"},
    {"server_mac_key",
      "0d36b26cfe38f51f804f0a9361818f32ee1ce2a4e5578653b527184af058d3b2d8075c296fd84d24677913d1baa10929"
      "0cd81a13ed383f9091a3804e65298dfc"},
    {"client_mac_key",
      "91750adbac54a5e8e53b4c233cc8d369fe83b0de1b6a3cd85575eeb0bb01a6a90a086a2cf5fe75fff2a9379c30ba9049"
      "510a33b5b0b1444a88800fc3eee2260d"},
    {"oprf_key",
      "5d4c6a8b7c7138182afb4345d1fae6a9f18a1744afbcc3854f8f5a2b4b4c6d05"},
    {"registration_request",
      "5059ff249eb1551b7ce4991f3336205bde44a105a032e747d21bf382e75f7a71"},
    {"registration_response",
      "7408a268083e03abc7097fc05b587834539065e86fb0c7b6342fcf5e01e5b019b2fe7af9f48cc502d016729d2fe25cdd"
      "433f2c4bc904660b2a382c9b79df1a78"},
    {"registration_upload",
      "76a845464c68a5d2f7e442436bb1424953b17d3e2e289ccbaccafb57ac5c36751ac5844383c7708077dea41cbefe2fa1"
      "5724f449e535dd7dd562e66f5ecfb95864eadddec9db5874959905117dad40a4524111849799281fefe3c51fa82785c5"
      "ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfec634b0f5b96109c198a8027da51854c35"
      "bee90d1e1c781806d07d49b76de6a28b8d9e9b6c93b9f8b64d16dddd9c5bfb5fea48ee8fd2f75012a8b308605cdd8ba5"},
    {"KE1",
      "c4dedb0ba6ed5d965d6f250fbe554cd45cba5dfcce3ce836e4aee778aa3cd44dda7e07376d6d6f034cfa9bb537d11b8c"
      "6b4238c334333d1f0aebb380cae6a6cc6e29bee50701498605b2c085d7b241ca15ba5c32027dd21ba420b94ce60da326"},
    {"KE2",
      "7e308140890bcde30cbcea28b01ea1ecfbd077cff62c4def8efa075aabcbb47138fe59af0df2c79f57b8780278f5ae47"
      "355fe1f817119041951c80f612fdfc6dd6ec60bcdb26dc455ddf3e718f1020490c192d70dfc7e403981179d8073d1146"
      "a4f9aa1ced4e4cd984c657eb3b54ced3848326f70331953d91b02535af44d9fedc80188ca46743c52786e0382f95ad85"
      "c08f6afcd1ccfbff95e2bdeb015b166c6b20b92f832cc6df01e0b86a7efd92c1c804ff865781fa93f2f20b446c8371b6"
      "71cd9960ecef2fe0d0f7494986fa3d8b2bb01963537e60efb13981e138e3d4a1c4f62198a9d6fa9170c42c3c71f1971b"
      "29eb1d5d0bd733e40816c91f7912cc4a660c48dae03e57aaa38f3d0cffcfc21852ebc8b405d15bd6744945ba1a93438a"
      "162b6111699d98a16bb55b7bdddfe0fc5608b23da246e7bd73b47369169c5c90"},
    {"KE3",
      "4455df4f810ac31a6748835888564b536e6da5d9944dfea9e34defb9575fe5e2661ef61d2ae3929bcf57e53d464113d3"
      "64365eb7d1a57b629707ca48da18e442"},
    {"export_key",
      "1ef15b4fa99e8a852412450ab78713aad30d21fa6966c9b8c9fb3262a970dc62950d4dd4ed62598229b1b72794fc0335"
      "199d9f7fcc6eaedde92cc04870e63f16"},
    {"session_key",
      "42afde6f5aca0cfa5c163763fbad55e73a41db6b41bc87b8e7b62214a8eedc6731fa3cb857d657ab9b3764b89a84e91e"
      "bcb4785166fbb02cedfcbdfda215b96f"},
};

// Outputs of the RFC inputs under this system's own configuration.
const std::map<std::string, std::string> kOwn = {
    {"randomized_password",
      "f35465ba71ad7b90ab2b16a9ca967e662db42930a8e841c9270989bbcd730ca602380a3aaf134723d204f2c995913270"
      "8e3a6fbff789455c3c0b5572e4195c53"},
    {"registration_upload",
      "b09613b64d5218fdbc057e32ac85403b456a8a80372a03315f037b506924bd5eaa336afc3d6d3f56429d206f4d7c587c"
      "ffc9eda340880902dc2b041961bab4169c532a5be17cfa594044eab14f41da434fddf5b9c3b28f2e137a2612a23c1336"
      "ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfec0e52be1d3e5ea55588a0532f5f0a3ca3"
      "9e0014f600bb0d5af541daeeeff1d0177aa5fde58a65a2c79aad7139e86d5455de4d82f54ada04fb96d7cf0e4d26b9ad"},
    {"KE2",
      "7e308140890bcde30cbcea28b01ea1ecfbd077cff62c4def8efa075aabcbb47138fe59af0df2c79f57b8780278f5ae47"
      "355fe1f817119041951c80f612fdfc6dedada48ff4b1fbdf2cf2d2a539cc26da61f57026e49aae0ecf7a40ebdf731080"
      "1d3bae99dfaaa40bd5945682085a77070c2ceb78e1fea3cfcbc147f95d8d744f162ed490e7b68b520ae70a633d5cab8b"
      "493453eae4781ff2855c6bd6198a2965cee75778725ab770cd8f9dbda0b886c6a23c1c50aaf9ffba4fa25019f2dd759a"
      "71cd9960ecef2fe0d0f7494986fa3d8b2bb01963537e60efb13981e138e3d4a1c4f62198a9d6fa9170c42c3c71f1971b"
      "29eb1d5d0bd733e40816c91f7912cc4ab5a1ea265f72ddf918bda95fb0f834f16e4ba73d176e5c3d183e947b4af8c26d"
      "f25a23f3d0beaf21fa79fd313d1ea041a3ce7905359a7e60b63cf579dc2bede0"},
    {"KE3",
      "3cb3dc321ce3cf371ffad04d291a6cc42ef9335fe86d62a99462883834154fd4cfe744e5264547f2c12591f85f1474ee"
      "f1a2555ea72e28fb757a0d3c8ed65ab4"},
    {"session_key",
      "abcb6b1f457a43e580f4a746067e0b700c578d1d443b44359c1df0780b71e90e8719e0ea47db0b1d60841963d0d16077"
      "d75fb5f24ccf7a5af54a6ed1b328f18a"},
};

std::vector<uint8_t> v(const std::string& name) { return hex_decode(kRfc.at(name)).value(); }
std::string h(std::span<const uint8_t> b) { return hex_encode(b); }
opaque::Scalar scalar(const std::string& name) {
  auto b = v(name);
  return opaque::Scalar(std::span<const uint8_t, 32>(b.data(), 32));
}

}  // namespace

TEST(OpaqueVector, Rfc9807WholeChainByteForByte) {
  const opaque::Config cfg{KeyStretching::identity(), "OPAQUE-POC"};
  const auto password = v("password"), credential_id = v("credential_identifier");
  auto setup = OpaqueServerSetup::from(v("oprf_seed"), v("server_private_key"));
  ASSERT_TRUE(setup);
  EXPECT_EQ(h(setup->server_key.public_key), kRfc.at("server_public_key"));
  auto oprf_key = opaque::derive_oprf_key(v("oprf_seed"), credential_id);
  ASSERT_TRUE(oprf_key);
  EXPECT_EQ(h(oprf_key->secret.span()), kRfc.at("oprf_key"));
  OpaqueServer server(std::move(*setup), cfg.context);

  // Registration.
  auto reg = opaque::client_registration_request(password, scalar("blind_registration"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(h(reg->request), kRfc.at("registration_request"));
  auto response = server.registration_response(reg->request, credential_id);
  ASSERT_TRUE(response);
  EXPECT_EQ(h(*response), kRfc.at("registration_response"));
  auto rec = opaque::client_finalize_registration(cfg, *reg, password, *response, v("envelope_nonce"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(h(rec->randomized_password.span()), kRfc.at("randomized_password"));
  EXPECT_EQ(h(rec->record), kRfc.at("registration_upload"));
  EXPECT_EQ(h(std::span(rec->record).first(32)), kRfc.at("client_public_key"));
  EXPECT_EQ(h(std::span(rec->record).subspan(96)), kRfc.at("envelope"));
  EXPECT_EQ(h(rec->export_key.span()), kRfc.at("export_key"));

  // Login.
  auto login = opaque::client_ke1(password, scalar("blind_login"), v("client_nonce"), v("client_keyshare_seed"));
  ASSERT_TRUE(login);
  EXPECT_EQ(h(login->ke1), kRfc.at("KE1"));
  auto record = OpaqueRecord::read(rec->record);
  ASSERT_TRUE(record);
  const auto masking_nonce = v("masking_nonce"), server_nonce = v("server_nonce"), seed = v("server_keyshare_seed");
  auto ke2 = server.login_start_with(*record, credential_id, login->ke1, {masking_nonce, server_nonce, seed});
  ASSERT_TRUE(ke2);
  EXPECT_EQ(h(ke2->first), kRfc.at("KE2"));
  auto fin = opaque::client_ke3(cfg, *login, password, ke2->first);
  ASSERT_TRUE(fin);
  EXPECT_EQ(h(fin->ke3), kRfc.at("KE3"));
  EXPECT_EQ(h(fin->session_key.span()), kRfc.at("session_key"));
  EXPECT_EQ(h(fin->export_key.span()), kRfc.at("export_key"));
  EXPECT_EQ(h(ke2->second.session_key.span()), kRfc.at("session_key"));
  EXPECT_TRUE(OpaqueServer::login_finish(ke2->second, fin->ke3));
}

// The same inputs under this system's own configuration: Argon2id (64 MiB, 3 passes, 4 lanes) and the
// account context label. Pins the whole configuration, so a change of stretching parameters or label
// (which would lock every existing account out) cannot go unnoticed.
TEST(OpaqueVector, OwnConfigurationGolden) {
  const opaque::Config cfg = opaque::account_config();
  const auto password = v("password"), credential_id = v("credential_identifier");
  OpaqueServer server(OpaqueServerSetup::from(v("oprf_seed"), v("server_private_key")).value());

  auto reg = opaque::client_registration_request(password, scalar("blind_registration"));
  ASSERT_TRUE(reg);
  auto response = server.registration_response(reg->request, credential_id);
  ASSERT_TRUE(response);
  auto rec = opaque::client_finalize_registration(cfg, *reg, password, *response, v("envelope_nonce"));
  ASSERT_TRUE(rec);
  auto login = opaque::client_ke1(password, scalar("blind_login"), v("client_nonce"), v("client_keyshare_seed"));
  ASSERT_TRUE(login);
  const auto masking_nonce = v("masking_nonce"), server_nonce = v("server_nonce"), seed = v("server_keyshare_seed");
  auto ke2 = server.login_start_with(OpaqueRecord::read(rec->record).value(), credential_id, login->ke1,
                                     {masking_nonce, server_nonce, seed});
  ASSERT_TRUE(ke2);
  auto fin = opaque::client_ke3(cfg, *login, password, ke2->first);
  ASSERT_TRUE(fin);
  EXPECT_EQ(h(rec->randomized_password.span()), kOwn.at("randomized_password"));
  EXPECT_EQ(h(rec->record), kOwn.at("registration_upload"));
  EXPECT_EQ(h(ke2->first), kOwn.at("KE2"));
  EXPECT_EQ(h(fin->ke3), kOwn.at("KE3"));
  EXPECT_EQ(h(fin->session_key.span()), kOwn.at("session_key"));
  EXPECT_TRUE(OpaqueServer::login_finish(ke2->second, fin->ke3));
}
