// The own-host binding through the real tervane-host: the desktop's link to the worker, a signed-in
// account client of this test, and the worker's owner-bindings.json in its own state folder.
#include <sys/stat.h>

#include "in_ci.h"
#include "link_fakes.h"
#include "quil/account/secret_store.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/own_host_binding.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/desktop/engine/service_link.h"
#include "worker_hosting_harness.h"

namespace {

using namespace worker_e2e;
using namespace quil::desktop;

class OwnBindingThroughTheWorker : public quil_e2e::RendezvousSuite {};

std::shared_ptr<quil::account::AccountClient> signed_in(const std::string& account) {
  auto c = quil::account::client_create("https://127.0.0.1:9", std::make_unique<quil::account::MemorySecretStore>(),
                                        "1.0.59");
  if (!c) return nullptr;
  quil::account::Tokens t;
  t.access_token = quil::SecretBytes("at", 2);
  t.refresh_token = quil::SecretBytes("rt", 2);
  t.expires_in = 3600;
  t.me.id = account;
  if (!quil::account::client_finish_pending_sign_in(**c, quil::account::events_current_generation(**c), t)) return nullptr;
  std::array<uint8_t, 32> k;
  k.fill(9);
  *(*c)->book_key.lock() = quil::account::Key32(std::span<const uint8_t, 32>(k));
  return *c;
}

TEST_F(OwnBindingThroughTheWorker, TheWorkersSecretStaysTheSame) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());

  LinkOptions o;
  o.app.emitter = std::make_shared<quil::desktop::testing::Recorder>();
  o.app.incoming = std::make_shared<quil::desktop::testing::Shell>();
  o.app.services = std::make_shared<quil::desktop::testing::Secrets>();
  o.pipe = w.run / "host.sock";
  o.host_dir = w.root / "desktop-host";
  fs::create_directories(*o.host_dir);
  ServiceLink& link = ServiceLink::create(std::move(o), LinkPurpose::hosting);
  if (::geteuid() != 0) link.test_accept_uid(::geteuid());
  link.activation_requested = true;
  link.start();
  ASSERT_TRUE(eventually([&] {
    auto s = link.status_snapshot();
    const json::Value* k = s ? s->find("host_key") : nullptr;
    return k && k->is_string() && k->as_string().size() == 64;
  }, std::chrono::seconds(30))) << w.log();
  const std::string host_key = link.status_snapshot()->find("host_key")->as_string();
  service_link_test_install(&link);

  quil::desktop::App app;
  app.data_dir = w.root / "desktop-app";
  Engine engine{app};
  auto client = signed_in("acct_1");
  ASSERT_TRUE(client);
  const std::string owner = quil::account::book_owner_text(*client);

  const json::Value first = own_host_binding_run(*client, engine, owner, {});
  ASSERT_TRUE(first.find("ok")->as_bool()) << json::compact_text(first) << w.log();
  const json::Value& b = *first.find("binding");
  ASSERT_TRUE(b.is_object()) << json::compact_text(first);
  EXPECT_EQ(b.find("account_id")->as_string(), "acct_1");
  EXPECT_EQ(b.find("host_key")->as_string(), host_key);
  EXPECT_EQ(b.find("platform")->as_string(), "windows");
  const std::string secret = b.find("secret")->as_string();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(link.bound_account(), "acct_1");

  const json::Value again = own_host_binding_run(*client, engine, owner, {});
  EXPECT_EQ(again.find("binding")->find("secret")->as_string(), secret);
  auto stored = quil::host::owner_binding_load_json(read_file(w.state() / "owner-bindings.json"));
  ASSERT_TRUE(stored) << w.log();
  EXPECT_EQ(quil::host::owner_binding_find(*stored, host_key), "acct_1");
  link.test_stop();
}

}  // namespace
