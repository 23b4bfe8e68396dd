// tervane-host's access policy and permanent password end to end, on the hosting harness: the app
// (root, so an administrator on the host pipe) hands over the issuer's ticket key, binds the host to
// an account, grants a viewer, which then comes in with its host ticket without a question until the
// account's blocks name it; then a permanent password, a store failure that keeps the old one, and a
// password too short. Along the way the app hears what the security history keeps (a wrong
// password, a session let in by the password) and how each session ended.
#include <sodium.h>

#include "quil/account_server/host_ticket_issuer.h"
#include "quil/records/host/store_records.h"
#include "worker_hosting_harness.h"

namespace {

using namespace worker_e2e;
namespace issuer = quil::account_server;

std::string hex32(const uint8_t* k) { return quil::hex_encode(k, 32); }

std::vector<uint8_t> ticket_for(Endpoint* viewer, uint64_t host_id) {
  issuer::HostTicketOrder o;
  (void)ep_public_key(viewer, o.viewer_pk.data());
  o.host_id = host_id;
  o.flags = 2;
  o.account_age_days = 30;
  o.name = "Ann";
  const uint64_t now = clock_wall_us() / 1'000'000;
  o.not_before = now - 60;
  o.not_after = now + 600;
  return issuer::host_ticket_issue(o, issuer::test_ticket_signer());
}

std::optional<json::Value> reply(App& app, const std::string& t) { return app.wait_t(t); }

// The next "security" note of `kind`, or the next "session_ended".
std::optional<json::Value> security(App& app, const std::string& kind) {
  return app.wait([&](const json::Value& v) { return text(v, "t") == "security" && text(v, "kind") == kind; });
}
std::string ended_reason(App& app) {
  auto e = app.wait_t("session_ended");
  return e ? text(*e, "reason") : "(none)";
}

TEST_F(WorkerHosting, GrantedViewerAdmittedThenBlockedAndPasswordLogin) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());
  App app = w.connect();
  app.send(R"({"t":"hello","request_shown_v1":false})");
  app.send(R"({"t":"activate"})");
  app.send(R"({"t":"set_address_mode","mode":"fixed"})");
  auto online = app.wait([](const json::Value& v) {
    return is_status_with(v, [](const json::Value& s) {
      return s.find("online")->as_bool() && text(s, "address_mode") == "fixed" && !text(s, "address").empty();
    });
  });
  ASSERT_TRUE(online) << w.log();
  const uint64_t id = std::stoull(text(*online, "address"));
  const fs::path state = w.data / "host";

  // The issuer's key, then the binding: asked twice, the same secret and no rewrite.
  app.send(R"({"t":"set_ticket_keys","keys":)" +
           quil::host::ticket_keys_write_json({issuer::test_ticket_signer().ticket_key()}) + "}");
  app.send(R"({"t":"owner_binding","command_id":"o1","connection_generation":1,"account_id":"acct","access_floors":{}})");
  auto bound = reply(app, "owner_binding_result");
  ASSERT_TRUE(bound && bound->find("binding")->is_object()) << w.log();
  EXPECT_TRUE(fs::exists(state / "ticket-keys.json"));
  const json::Value& binding = *bound->find("binding");
  EXPECT_TRUE(binding.find("access_facts")->is_object());
  EXPECT_EQ(text(binding, "incoming_mode"), "on-request");
  const std::string secret = text(binding, "secret");
  const std::string bindings_file = read_file(state / "owner-bindings.json");
  app.send(R"({"t":"owner_binding","command_id":"o2","connection_generation":1,"account_id":"acct","access_floors":{}})");
  auto again = reply(app, "owner_binding_result");
  ASSERT_TRUE(again && again->find("binding")->is_object());
  EXPECT_EQ(text(*again->find("binding"), "secret"), secret);
  EXPECT_EQ(read_file(state / "owner-bindings.json"), bindings_file);
  app.send(R"({"t":"set_account_blocks","expected_account":"acct","entries":[]})");

  // The viewer asks once; while its session is up the app grants it.
  Viewer v(server->port(), "phone");
  uint8_t viewer_key[32];
  ASSERT_EQ(ep_public_key(v.ep, viewer_key), 0);
  ASSERT_TRUE(v.connect(id));
  auto incoming = app.wait_t("incoming");
  ASSERT_TRUE(incoming) << w.log();
  app.send(R"({"t":"answer","req":")" + text(*incoming, "req") + R"(","accept":true,"perms":["view"]})");
  ASSERT_TRUE(v.wait([&] { return v.ups > 0; })) << w.log();
  app.seen.clear();
  app.send(R"({"t":"set_device_grant","command_id":"g1","connection_generation":1,"expected_account":"acct","id":"g-)" +
           hex32(viewer_key) + R"(","revision":0,"enabled":true,"perms":["input"]})");
  auto granted = reply(app, "device_grants_result");
  ASSERT_TRUE(granted);
  EXPECT_FALSE(granted->find("error")) << text(*granted, "error");
  bool policy_first = false;
  for (const auto& e : app.seen) {
    if (text(e, "t") == "access_policy") policy_first = true;
    if (text(e, "t") == "device_grants_result") break;
  }
  EXPECT_TRUE(policy_first);
  app.send(R"({"t":"end_session"})");
  ASSERT_TRUE(v.wait([&] { return v.downs > 0; }));
  // The app hears how it ended: this side ended it.
  EXPECT_EQ(ended_reason(app), "you") << w.log();

  // With its host ticket it comes in without a question, with the grant's rights.
  app.seen.clear();
  ASSERT_TRUE(v.connect(id, "", ticket_for(v.ep, id)));
  ASSERT_TRUE(v.wait([&] { return v.ups > 1; })) << w.log();
  auto session = app.wait([](const json::Value& st) {
    const json::Value* s = st.find("session");
    return text(st, "t") == "status" && s && s->is_object();
  });
  ASSERT_TRUE(session);
  const auto& perms = session->find("session")->find("perms")->as_array();
  EXPECT_EQ(perms.size(), 2u);
  for (const auto& e : app.seen) EXPECT_NE(text(e, "t"), "incoming");
  app.send(R"({"t":"end_session"})");
  ASSERT_TRUE(v.wait([&] { return v.downs > 1; }));

  // The account's blocks name it: refused.
  app.send(R"({"t":"set_account_blocks","expected_account":"acct","entries":[{"id":"b1","key":"k1","viewer_pk":")" +
           hex32(viewer_key) + R"(","device":"phone","since":"2026-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(eventually([&] { return read_file(state / "blocked_keys.json").find(hex32(viewer_key)) != std::string::npos; }, 20s));
  // The file is written before the blocks reach the engine, so it does not say they are in force;
  // the worker runs the app's commands one after another, so a reply to a later one does.
  app.send(R"({"t":"device_grants","command_id":"g2","connection_generation":1,"expected_account":"acct"})");
  ASSERT_TRUE(reply(app, "device_grants_result"));
  {
    std::lock_guard l(v.m);  // the refusal looked for is this attempt's, not an earlier one's
    v.statuses.clear();
  }
  ASSERT_TRUE(v.connect(id, "", ticket_for(v.ep, id)));
  EXPECT_TRUE(v.wait([&] { return v.saw_status(KVX_STATUS_REFUSED) || v.saw_status(KVX_STATUS_ATTEMPT_FAILED); }));
  EXPECT_EQ(v.ups, 2);

  // A permanent password: another viewer logs in with it.
  app.send(R"({"t":"set_unattended","command_id":"p1","connection_generation":1,"password":"correct horse battery"})");
  auto set = reply(app, "password_result");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->find("enabled")->as_bool()) << text(*set, "error");
  EXPECT_FALSE(set->find("error"));
  // A wrong password first: a note (these viewers have no node id of their own, so no address), and
  // no session.
  Viewer guess(server->port(), "guess");
  ASSERT_TRUE(guess.connect(id, "wrong horse battery"));
  auto refused = security(app, "password_refused");
  ASSERT_TRUE(refused) << w.log();
  EXPECT_TRUE(refused->find("address")->is_null()) << json::compact_text(*refused);
  EXPECT_EQ(guess.ups, 0);
  Viewer pw(server->port(), "desk");
  ASSERT_TRUE(pw.connect(id, "correct horse battery"));
  ASSERT_TRUE(pw.wait([&] { return pw.ups > 0; })) << w.log();
  // The session the password let in is noted, named by the viewer's device.
  auto let_in = security(app, "password_session");
  ASSERT_TRUE(let_in) << w.log();
  EXPECT_EQ(text(*let_in, "subject"), "desk");
  // The viewer ends it: the other side did.
  sess_end(pw.ep);
  ASSERT_TRUE(pw.wait([&] { return pw.downs > 0; }));
  EXPECT_EQ(ended_reason(app), "remote") << w.log();

  // The store fails: the old password stays, in the engine and on disk.
  fs::remove(state / "unattended.bin");
  fs::create_directories(state / "unattended.bin" / "x");
  app.send(R"({"t":"set_unattended","command_id":"p2","connection_generation":1,"password":"another long password"})");
  auto failed = reply(app, "password_result");
  ASSERT_TRUE(failed);
  EXPECT_EQ(text(*failed, "error"), "host-password-save-failed");
  EXPECT_TRUE(failed->find("enabled")->as_bool());
  Viewer pw2(server->port(), "desk-2");
  ASSERT_TRUE(pw2.connect(id, "correct horse battery"));
  ASSERT_TRUE(pw2.wait([&] { return pw2.ups > 0; })) << w.log();
  app.send(R"({"t":"end_session"})");

  app.send(R"({"t":"set_unattended","command_id":"p3","connection_generation":1,"password":"elevenchars"})");
  auto invalid = reply(app, "password_result");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(text(*invalid, "error"), "password-invalid");
}

}  // namespace
