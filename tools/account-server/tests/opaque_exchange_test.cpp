#include <gtest/gtest.h>

#include "quil/account/opaque.h"
#include "quil/account_server/opaque_server.h"
#include "quil/base/bytes.h"

using namespace quil;
using namespace quil::account;
using namespace quil::account_server;

namespace {

// The account's configuration with a small Argon2id instance, for the tests that are about the protocol
// rather than the cost of stretching.
opaque::Config cheap() {
  opaque::Config c = opaque::account_config();
  c.ksf.memory_kib = 256;
  c.ksf.passes = 1;
  c.ksf.threads = 1;
  return c;
}

const std::vector<uint8_t> kAlice = {'a', 'l', 'i', 'c', 'e'};

class Exchange : public ::testing::Test {
protected:
  OpaqueServer server{OpaqueServerSetup::generate()};

  std::vector<uint8_t> register_password(std::string_view password, const opaque::Config& cfg) {
    auto start = opaque_registration_start(password);
    EXPECT_TRUE(start);
    EXPECT_EQ(start->request.size(), 32u);
    auto response = server.registration_response(start->request, kAlice);
    EXPECT_TRUE(response);
    auto record = opaque_registration_finish(std::move(start->state), password, *response, cfg);
    EXPECT_TRUE(record) << (record ? "" : record.error());
    return record ? *record : std::vector<uint8_t>{};
  }

  // Runs a login the way the callers do: an empty KE3 goes to the server when the client makes none.
  // Returns whether the server accepted it, and the client's own answer.
  std::pair<bool, tl::expected<std::vector<uint8_t>, OpaqueLoginFailure>> login(
      std::string_view password, const std::optional<std::vector<uint8_t>>& record, const opaque::Config& cfg) {
    auto start = opaque_login_start(password);
    EXPECT_TRUE(start);
    EXPECT_EQ(start->ke1.size(), 96u);
    std::optional<OpaqueRecord> stored;
    if (record) stored = OpaqueRecord::read(*record).value();
    auto ke2 = server.login_start(stored, kAlice, start->ke1);
    EXPECT_TRUE(ke2);
    EXPECT_EQ(ke2->first.size(), 320u);
    auto ke3 = opaque_login_finish(std::move(start->state), password, ke2->first, cfg);
    std::vector<uint8_t> sent = ke3 ? *ke3 : std::vector<uint8_t>{};
    return {OpaqueServer::login_finish(ke2->second, sent), ke3};
  }
};

}  // namespace

TEST_F(Exchange, RegisterThenRightAndWrongPasswordAtFullCost) {
  const opaque::Config full = opaque::account_config();
  auto record = register_password("correct horse battery", full);
  ASSERT_EQ(record.size(), 192u);
  auto [accepted, ke3] = login("correct horse battery", record, full);
  ASSERT_TRUE(ke3);
  EXPECT_EQ(ke3->size(), 64u);
  EXPECT_TRUE(accepted);
  auto [wrong_accepted, wrong] = login("correct horse batterz", record, full);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), OpaqueLoginFailure::rejected);
  EXPECT_FALSE(wrong_accepted);
}

TEST_F(Exchange, PasswordsAreTakenExactlyAsTyped) {
  const auto cfg = cheap();
  auto a = register_password("Pass phrase", cfg), b = register_password("Pass phrase", cfg);
  EXPECT_NE(a, b);  // fresh blind and envelope nonce
  EXPECT_TRUE(login("Pass phrase", a, cfg).first);
  EXPECT_TRUE(login("Pass phrase", b, cfg).first);
  for (const char* other : {"pass phrase", " Pass phrase", "Pass phrase ", "PASS PHRASE"}) {
    auto [accepted, ke3] = login(other, a, cfg);
    EXPECT_FALSE(accepted) << other;
    ASSERT_FALSE(ke3) << other;
    EXPECT_EQ(ke3.error(), OpaqueLoginFailure::rejected);
  }
  // An unknown account gets a reply of the same shape, and no KE3 ever matches it.
  auto [unknown_accepted, unknown] = login("Pass phrase", std::nullopt, cfg);
  EXPECT_FALSE(unknown_accepted);
  EXPECT_FALSE(unknown);
  // Another server context (another system's label) does not sign in either.
  opaque::Config foreign = cfg;
  foreign.context = "OPAQUE-POC";
  EXPECT_FALSE(login("Pass phrase", a, foreign).first);
}

TEST_F(Exchange, DamagedKe2IsRejected) {
  const auto cfg = cheap();
  auto record = register_password("a long password", cfg);
  auto start = opaque_login_start("a long password");
  ASSERT_TRUE(start);
  auto ke2 = server.login_start(OpaqueRecord::read(record).value(), kAlice, start->ke1).value().first;

  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back(ke2.begin(), ke2.end() - 1);  // 319 bytes
  bad.push_back(ke2);
  bad.back().push_back(0);                       // 321 bytes
  bad.emplace_back();                            // empty
  // One changed byte in each part: evaluated element, masking nonce, masked response, server nonce,
  // server key share, server MAC.
  for (size_t at : {0, 40, 100, 200, 260, 300}) {
    bad.push_back(ke2);
    bad.back()[at] ^= 0x01;
  }
  // The evaluated element reflected back as the blinded one.
  bad.push_back(ke2);
  std::copy(start->ke1.begin(), start->ke1.begin() + 32, bad.back().begin());
  for (const auto& k : bad) {
    auto again = opaque::client_ke3(cfg, start->state.inner, as_bytes("a long password"), k);
    EXPECT_FALSE(again) << k.size();
  }
  // The real KE2 still works with the same state, and the last use consumes it.
  auto ke3 = opaque_login_finish(std::move(start->state), "a long password", ke2, cfg);
  EXPECT_TRUE(ke3);
}

TEST_F(Exchange, RegistrationResponseErrors) {
  const auto cfg = cheap();
  auto start = opaque_registration_start("password one");
  ASSERT_TRUE(start);
  auto response = server.registration_response(start->request, kAlice).value();

  auto finish = [&](std::vector<uint8_t> r) {
    OpaqueRegistrationState copy = start->state;
    return opaque_registration_finish(std::move(copy), "password one", r, cfg);
  };
  EXPECT_EQ(finish({response.begin(), response.end() - 1}).error(),
            "Invalid length for registration_response: expected 64, but is actually 63.");
  EXPECT_EQ(finish({}).error(), "Invalid length for registration_response: expected 64, but is actually 0.");
  std::vector<uint8_t> not_a_point = response;
  std::fill(not_a_point.begin(), not_a_point.begin() + 32, 0xff);
  EXPECT_EQ(finish(not_a_point).error(), "Error with serializing / deserializing protocol messages");
  std::vector<uint8_t> identity = response;
  std::fill(identity.begin() + 32, identity.end(), 0);
  EXPECT_EQ(finish(identity).error(), "Error with serializing / deserializing protocol messages");
  std::vector<uint8_t> reflected = response;
  std::copy(start->request.begin(), start->request.end(), reflected.begin());
  EXPECT_EQ(finish(reflected).error(),
            "This error occurs when the client detects that the server has\nreflected the OPRF value (beta == alpha)");
  EXPECT_TRUE(finish(response));

  // The server refuses requests and records that are not what they claim.
  EXPECT_FALSE(server.registration_response(std::vector<uint8_t>(32, 0xff), kAlice));
  EXPECT_FALSE(server.registration_response(std::vector<uint8_t>(31, 1), kAlice));
  EXPECT_FALSE(OpaqueRecord::read(std::vector<uint8_t>(192, 0)));
  EXPECT_FALSE(OpaqueRecord::read(std::vector<uint8_t>(191, 1)));
}

TEST_F(Exchange, ServerRefusesWrongKe3) {
  const auto cfg = cheap();
  auto record = register_password("another password", cfg);
  auto start = opaque_login_start("another password");
  ASSERT_TRUE(start);
  auto [ke2, server_login] = server.login_start(OpaqueRecord::read(record).value(), kAlice, start->ke1).value();
  auto ke3 = opaque_login_finish(std::move(start->state), "another password", ke2, cfg).value();
  EXPECT_FALSE(OpaqueServer::login_finish(server_login, {}));
  EXPECT_FALSE(OpaqueServer::login_finish(server_login, std::span(ke3).first(63)));
  auto flipped = ke3;
  flipped[10] ^= 0x20;
  EXPECT_FALSE(OpaqueServer::login_finish(server_login, flipped));
  EXPECT_TRUE(OpaqueServer::login_finish(server_login, ke3));
  // A KE1 that carries no valid points gets no KE2.
  EXPECT_FALSE(server.login_start(std::nullopt, kAlice, std::vector<uint8_t>(96, 0xff)));
  EXPECT_FALSE(server.login_start(std::nullopt, kAlice, std::vector<uint8_t>(95, 1)));
}

TEST_F(Exchange, NoMemoryForStretchingIsAnErrorNotARefusal) {
  const auto cfg = cheap();
  auto record = register_password("memory test pw", cfg);
  auto reg = opaque_registration_start("memory test pw");
  auto login_start = opaque_login_start("memory test pw");
  ASSERT_TRUE(reg && login_start);
  auto response = server.registration_response(reg->request, kAlice).value();
  auto ke2 = server.login_start(OpaqueRecord::read(record).value(), kAlice, login_start->ke1).value().first;

  detail::set_stretch_memory_refused(true);
  auto reg_result = opaque_registration_finish(std::move(reg->state), "memory test pw", response, cfg);
  auto login_result = opaque_login_finish(std::move(login_start->state), "memory test pw", ke2, cfg);
  detail::set_stretch_memory_refused(false);

  EXPECT_EQ(reg_result.error(), "Internal error encountered");
  EXPECT_EQ(login_result.error(), OpaqueLoginFailure::local_failure);
}
