// The own-host binding in process: a real engine host (registered with the quil-rendezvous program on
// loopback, so that its discovery keys can be applied) and a signed-in account client of this test.
#include <gtest/gtest.h>

#include <korvex/host.h>

#include <filesystem>

#include "engine_fixture.h"
#include "quil/account/api.h"
#include "quil/account/secret_store.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/desktop/engine/own_host_binding.h"
#include "quil/records/host/pairs.h"
#include "rendezvous_program.h"

namespace quil::desktop {
namespace {

using test::slurp;

account::Tokens tokens_for(const std::string& account) {
  account::Tokens t;
  t.access_token = SecretBytes("at", 2);
  t.refresh_token = SecretBytes("rt", 2);
  t.expires_in = 3600;
  t.me.id = account;
  t.me.email = "e@x";
  return t;
}

class OwnHostBinding : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(rv_.port(), 0) << "the rendezvous program did not start";
    folder_text_ = h_.folder.string();
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv_.port();
    hc.data_dir = folder_text_.c_str();
    hc.computer_name = "own-host";
    hc.app_version = "test";
    native_ = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(native_, nullptr);
    {
      std::lock_guard lock(h_.native_lock);
      h_.native = native_;
    }
    uint8_t key[32];
    ASSERT_EQ(ep_public_key(host_endpoint(native_), key), 0);
    host_key_ = hex_encode(key, 32);
    h_.set_host_key(host_key_);
    engine_.host.with([&](auto& slot) {
      slot = std::make_unique<RunningHost>();
      slot->state = &h_;
    });
    auto c = account::client_create("https://127.0.0.1:9", std::make_unique<account::MemorySecretStore>(), "1.0.59");
    ASSERT_TRUE(c) << c.error();
    client_ = *c;
    sign_in("acct-1");
  }
  void TearDown() override {
    engine_.host.with([](auto& slot) { slot.reset(); });
    {
      std::lock_guard lock(h_.native_lock);
      h_.native = nullptr;
    }
    if (native_) {
      EXPECT_EQ(host_stop(native_), 0);
    }
  }
  void sign_in(const std::string& account) {
    if (account::client_stored_session_present(*client_)) {
      ASSERT_TRUE(account::client_sign_out_local(*client_));
    }
    auto me = account::client_finish_pending_sign_in(*client_, account::events_current_generation(*client_),
                                                     tokens_for(account));
    ASSERT_TRUE(me);
    std::array<uint8_t, 32> k;
    k.fill(9);
    *client_->book_key.lock() = account::Key32(std::span<const uint8_t, 32>(k));
  }
  json::Value bind(const AccessFloors& floors = {}) {
    return own_host_binding_run(*client_, engine_, account::book_owner_text(*client_), floors);
  }
  std::filesystem::path file() const { return h_.folder / "owner-bindings.json"; }
  static std::string binding_text(const json::Value& answer, std::string_view member) {
    const json::Value* b = answer.find("binding");
    const json::Value* m = b && b->is_object() ? b->find(member) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  }

  quil_e2e::RendezvousProgram rv_;
  test::EngineFixture f_;
  HostState& h_ = f_.host();
  Engine engine_{f_.app};
  std::string folder_text_;
  HostEngine* native_ = nullptr;
  std::string host_key_;
  std::shared_ptr<account::AccountClient> client_;
};

TEST_F(OwnHostBinding, TheFirstBindingMakesTheFileAndRepeatsGiveTheSameSecret) {
  ASSERT_FALSE(std::filesystem::exists(file()));
  const json::Value first = bind();
  ASSERT_EQ(first.find("ok")->as_bool(), true) << json::to_text(first);
  const std::string secret = binding_text(first, "secret");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(binding_text(first, "host_key"), host_key_);
  EXPECT_EQ(binding_text(first, "account_id"), "acct-1");
  EXPECT_EQ(binding_text(first, "platform"), "windows");
  EXPECT_EQ(binding_text(first, "incoming_mode"), "on-request");
  EXPECT_EQ(binding_text(first, "name"), device_grants_host_name());
  EXPECT_EQ(slurp(file()), R"({"version":1,"entries":[{"kind":"owner-discovery-v1","account_id":"acct-1","host_key":")" +
                               host_key_ + R"(","secret":")" + secret + R"("}],"active_by_host":{")" + host_key_ +
                               R"(":"acct-1"}})");
  EXPECT_EQ(host_with_main(h_, [](MainState& m) { return m.owner_binding->secret; }), secret);

  const auto written = std::filesystem::last_write_time(file());
  host_with_main(h_, [](MainState& m) { m.password = SecretBytes("a permanent password", 20); });
  const json::Value again = bind({{host_key_, 3}});
  EXPECT_EQ(binding_text(again, "secret"), secret);
  EXPECT_EQ(binding_text(again, "incoming_mode"), "unattended");
  EXPECT_EQ(std::filesystem::last_write_time(file()), written);  // unchanged: not rewritten
}

TEST_F(OwnHostBinding, ASecondAccountIsAppendedAndTheFirstGetsItsSecretBack) {
  const std::string first = binding_text(bind(), "secret");
  sign_in("acct-2");
  const std::string second = binding_text(bind(), "secret");
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(second, first);
  auto doc = host::owner_binding_load_json(slurp(file()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->entries.size(), 2u);
  EXPECT_EQ(*host::owner_binding_find(*doc, host_key_), "acct-2");
  sign_in("acct-1");
  EXPECT_EQ(binding_text(bind(), "secret"), first);
  EXPECT_EQ(*host::owner_binding_find(*host::owner_binding_load_json(slurp(file())), host_key_), "acct-1");
}

TEST_F(OwnHostBinding, WhatIsAnsweredNetworkLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    size_t pairs;
  };
  const Case cases[] = {
      {"a damaged file", std::string(R"({"version":2,"entries":[]})"), 0},
      {"80 pair keys and no file", std::nullopt, 80},
      {"80 pair keys and a damaged file", std::string("[]"), 80},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file());
    if (c.file) std::ofstream(file()) << *c.file;
    host_with_main(h_, [&](MainState& m) {
      m.pairs.clear();
      for (size_t i = 0; i < c.pairs; ++i)
        m.pairs.push_back(Pair{"p-" + std::to_string(i), "k" + std::to_string(i), std::string(64, '0'),
                               hex_encode(std::array<uint8_t, 32>{static_cast<uint8_t>(i + 1)}), "n", "d", "s"});
    });
    EXPECT_EQ(json::to_text(bind()), R"({"error":"network","ok":false})") << c.name;
    EXPECT_EQ(std::filesystem::exists(file()), c.file.has_value()) << c.name;
    if (c.file) {
      EXPECT_EQ(slurp(file()), *c.file) << c.name;
    }
  }
}

TEST_F(OwnHostBinding, GuardsAndAMissingHost) {
  EXPECT_EQ(json::to_text(own_host_binding_run(*client_, engine_, "stale-owner", {})),
            R"({"error":"unauthorized","ok":false})");
  client_->book_key.lock()->reset();
  EXPECT_EQ(json::to_text(bind()), R"({"error":"device-pending","ok":false})");
  EXPECT_FALSE(std::filesystem::exists(file()));
  engine_.host.with([](auto& slot) { slot.reset(); });
  EXPECT_EQ(json::to_text(bind()), R"({"binding":null,"ok":true})");
}

TEST(OwnHostBindingFloors, TheFrontEndsArgument) {
  auto read = [](const char* text) {
    const json::Value v = json::parse(text).value();
    return own_host_access_floors(&v);
  };
  EXPECT_TRUE(own_host_access_floors(nullptr)->empty());
  EXPECT_TRUE(read("null")->empty());
  EXPECT_EQ(read(R"({"k":4})")->at("k"), 4u);
  for (const char* bad : {R"({"k":-1})", R"({"k":1.5})", R"({"k":"4"})", "[]", "3"}) EXPECT_FALSE(read(bad)) << bad;
}

}  // namespace
}  // namespace quil::desktop
