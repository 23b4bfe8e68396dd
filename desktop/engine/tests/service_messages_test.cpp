// What the desktop reads of the worker's lines: the parser's table, the replies' readers and the host
// status built from a status.
#include <gtest/gtest.h>

#include "quil/desktop/engine/service_link.h"

namespace quil::desktop {
namespace {

const std::string kHex(64, 'a');

enum class Kind { invalid, other, status, incoming, gone, notice, policy, answer, reply, security, ended };

Kind kind_of(const HostMessage& m) { return static_cast<Kind>(m.index()); }

TEST(ServiceParse, KindsOfLines) {
  const std::pair<std::string, Kind> cases[] = {
      {"not json", Kind::invalid},
      {"[1,2]", Kind::invalid},
      {R"({"what":"x"})", Kind::invalid},
      {R"({"t":5})", Kind::invalid},
      {R"({"t":"frobnicate"})", Kind::other},
      {R"({"t":"notice"})", Kind::other},
      {R"({"t":"notice","what":5})", Kind::other},
      {"  {\"t\":\"notice\",\"what\":\"x\"}\r\n", Kind::notice},
      {R"({"t":"status","online":true})", Kind::status},
      {R"({"t":"incoming","req":"r"})", Kind::incoming},
      {R"({"t":"incoming_gone"})", Kind::gone},
      // Strict records: "t" taken out, any other key refuses the line.
      {R"({"t":"password_result","command_id":"c","connection_generation":1,"enabled":true})", Kind::reply},
      {R"({"t":"password_result","command_id":"c","connection_generation":1,"enabled":true,"x":1})", Kind::invalid},
      {R"({"t":"password_result","command_id":"c","connection_generation":1})", Kind::invalid},
      // Lenient records: extra keys skipped.
      {R"({"t":"device_grants_result","command_id":"c","connection_generation":1,"account_id":"a","operation":"get","x":1})",
       Kind::reply},
      {R"({"t":"request_shown_result","command_id":"c","connection_generation":1,"worker_generation":"g","req":"r","received_us":5})",
       Kind::reply},
      {R"({"t":"request_shown_result","command_id":"c","connection_generation":1,"worker_generation":"g","req":"r","received_us":5,"y":0})",
       Kind::invalid},
      {R"({"t":"access_policy","account_id":"a","host_key":")" + kHex + R"(","revision":1})", Kind::policy},
      {R"({"t":"access_policy","account_id":"a","host_key":")" + std::string(63, 'a') + R"(A","revision":1})", Kind::invalid},
      {R"({"t":"access_policy","account_id":"a","host_key":")" + kHex + R"(","revision":0})", Kind::invalid},
      {R"({"t":"access_policy","account_id":"a","host_key":")" + kHex + R"(","revision":9007199254740992})", Kind::invalid},
      {R"({"t":"access_policy","account_id":"a","host_key":")" + kHex + R"(","revision":9007199254740991})", Kind::policy},
      {R"({"t":"access_policy","account_id":"","host_key":")" + kHex + R"(","revision":1})", Kind::invalid},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":0,"session_epoch":"17"})", Kind::answer},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":0,"session_epoch":"+17"})", Kind::answer},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":-3,"session_epoch":17,"z":1})", Kind::answer},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":0,"session_epoch":-1})", Kind::invalid},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":0})", Kind::invalid},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":1.5,"session_epoch":1})", Kind::invalid},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":9223372036854775808,"session_epoch":1})",
       Kind::invalid},
      {R"({"t":"answer_result","command_id":"c","connection_generation":1,"req":"r","code":0,"session_epoch":"1x"})", Kind::invalid},
      // What a worker that reports them says of its sessions (the records' own rules: session_events).
      {R"({"t":"security","kind":"blocked_retry","address":"42"})", Kind::security},
      {R"({"t":"security","kind":"guessed","address":"42"})", Kind::invalid},
      {R"({"t":"session_ended","reason":"lost"})", Kind::ended},
      {R"({"t":"session_ended"})", Kind::ended},
      {R"({"t":"session_ended","reason":1})", Kind::invalid},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(kind_of(service_parse_message(line)), want) << line;
}

TEST(ServiceParse, ContentOfEvents) {
  auto gone = service_parse_message(R"({"t":"incoming_gone"})");
  EXPECT_EQ(std::get<msg::IncomingGone>(gone), (msg::IncomingGone{"", "cancelled"}));
  gone = service_parse_message(R"({"t":"incoming_gone","req":"r","reason":"expired"})");
  EXPECT_EQ(std::get<msg::IncomingGone>(gone), (msg::IncomingGone{"r", "expired"}));
  EXPECT_EQ(std::get<msg::Notice>(service_parse_message(R"({"t":"notice","what":"x"})")).what, "x");
  auto a = std::get<AnswerResult>(service_parse_message(
      R"({"t":"answer_result","command_id":"c","connection_generation":4,"req":"r","code":-2,"session_epoch":"17"})"));
  EXPECT_EQ(a, (AnswerResult{"c", 4, "r", -2, 17}));
  EXPECT_EQ(std::get<AnswerResult>(service_parse_message(
                R"({"t":"answer_result","command_id":"c","connection_generation":4,"req":"r","code":0,"session_epoch":17})"))
                .session_epoch,
            17u);
}

TEST(ServiceReplies, PasswordWords) {
  records::PasswordReply r{"c", 1, true, std::nullopt};
  EXPECT_TRUE(link_reply_error_code(r, true));
  EXPECT_EQ(link_reply_error_code(r, false).error(), "host-password-unavailable");
  r.error = "admin-required";
  EXPECT_EQ(link_reply_error_code(r, true).error(), "admin-required");
  r.error = "something-else";
  EXPECT_EQ(link_reply_error_code(r, true).error(), "host-password-unavailable");
}

json::Value client(std::string id, bool enabled, uint64_t revision, json::Array perms) {
  json::Value c = json::Object{};
  c.set("id", id);
  c.set("name", "Ann");
  c.set("device", "Laptop");
  c.set("since", "2026-01-01T00:00:00Z");
  c.set("enabled", enabled);
  c.set("revision", revision);
  c.set("perms", std::move(perms));
  return c;
}

TEST(ServiceReplies, DeviceGrantListings) {
  const std::string id = "g-" + kHex;
  auto reply = [](json::Value snapshot) {
    return records::DeviceGrantsReply{"c", 1, "a", "get", std::move(snapshot), std::nullopt};
  };
  auto listing = [](json::Array clients, bool available = true) {
    json::Value s = json::Object{};
    s.set("available", available);
    s.set("clients", std::move(clients));
    s.set("linked_perms", json::Array{json::Value(json::Array{"clipboard", "files"})});
    return s;
  };
  EXPECT_TRUE(link_device_grants_reply(reply(listing({client(id, true, 1, {"view", "input"})}))));
  EXPECT_TRUE(link_device_grants_reply(reply(listing({}, false))));
  const json::Value bad[] = {
      listing({client(id, true, 1, {"view"})}, false),                         // unavailable with clients
      listing({client(id, true, 0, {"view"})}),                                // enabled at revision 0
      listing({client(id, true, 1, {"input"})}),                               // no "view"
      listing({client(id, true, 1, {"view", "screen"})}),                      // unknown permission
      listing({client(id, true, 1, {"view"}), client(id, false, 0, {"view"})}),  // the same id twice
      listing({client("g-" + std::string(64, 'A'), true, 1, {"view"})}),        // upper-case id
      json::Value(json::Array{}),
  };
  for (const auto& s : bad) EXPECT_EQ(link_device_grants_reply(reply(s)).error(), "invalid-device-grants");
  json::Value extra = listing({});
  extra.set("more", 1);
  EXPECT_EQ(link_device_grants_reply(reply(extra)).error(), "invalid-device-grants");
  json::Array many(162, json::Value(0));
  EXPECT_EQ(link_device_grants_reply(reply(listing(many))).error(), "invalid-device-grants");
  auto failed = reply(json::Value());
  failed.error = "device-grant-stale";
  EXPECT_EQ(link_device_grants_reply(failed).error(), "device-grant-stale");
  failed.error = "disk on fire";
  EXPECT_EQ(link_device_grants_reply(failed).error(), "device-grants-unavailable");
  failed.error.reset();
  failed.snapshot.reset();
  EXPECT_EQ(link_device_grants_reply(failed).error(), "invalid-device-grants");
}

TEST(ServiceReplies, OwnerBindingChecks) {
  records::OwnerBindingReply r{"c", 1, "acct", records::OwnerBinding{}, std::nullopt};
  r.binding->account_id = "acct";
  r.binding->host_key = kHex;
  r.binding->secret = SecretBytes(std::string(64, 'b').data(), 64);
  r.binding->platform = "windows";
  EXPECT_TRUE(link_owner_binding_reply(r, kHex));
  EXPECT_EQ(link_owner_binding_reply(r, std::string(64, 'c')).error(), "invalid-owner-binding");
  auto other = r;
  other.binding->platform = "linux";
  EXPECT_EQ(link_owner_binding_reply(other, std::nullopt).error(), "invalid-owner-binding");
  other = r;
  other.binding->account_id = "someone";
  EXPECT_EQ(link_owner_binding_reply(other, std::nullopt).error(), "invalid-owner-binding");
  other = r;
  other.binding.reset();
  ASSERT_TRUE(link_owner_binding_reply(other, std::nullopt));
  EXPECT_FALSE(*link_owner_binding_reply(other, std::nullopt));
}

TEST(ServiceStatus, HostStatusDefaultsAndClamps) {
  const json::Value none = link_host_status_from_json(nullptr, std::nullopt);
  EXPECT_EQ(json::compact_text(none),
            R"({"accept_requests":false,"address":"","address_mode":"fixed","address_rotates_at":null,)"
            R"("allow_agents":true,"capabilities":{"answer_result_v1":false,"pending_capacity":1,"queue_v1":false},)"
            R"("incoming_mode":"on-request","online":false,"permissions":{"accessibility":true,"screen_recording":true},)"
            R"("region":null,"rtt_ms":null})");
  const std::pair<std::string, uint64_t> capacities[] = {
      {R"({"queue_v1":true,"pending_capacity":0})", 1}, {R"({"queue_v1":true,"pending_capacity":9})", 4},
      {R"({"queue_v1":true,"pending_capacity":-2})", 1}, {R"({"queue_v1":true,"pending_capacity":2.5})", 1},
      {R"({"queue_v1":false,"pending_capacity":3})", 1}, {R"({"queue_v1":true,"pending_capacity":3})", 3}};
  for (const auto& [caps, want] : capacities) {
    auto s = *json::parse(R"({"capabilities":)" + caps + "}");
    EXPECT_EQ(link_host_status_from_json(&s, std::nullopt).find("capabilities")->find("pending_capacity")->as_u64(), want)
        << caps;
  }
  // The worker's round trip to the rendezvous server, passed on while online; the region no source names.
  const std::pair<std::string, std::string> rtts[] = {
      {R"({"online":true,"rtt_ms":42})", "42"},          {R"({"online":true,"rtt_ms":0})", "0"},
      {R"({"online":false,"rtt_ms":42})", "null"},       {R"({"online":true})", "null"},
      {R"({"online":true,"rtt_ms":-1})", "null"},        {R"({"online":true,"rtt_ms":4.5})", "null"},
      {R"({"online":true,"rtt_ms":"42"})", "null"},      {R"({"online":true,"rtt_ms":4294967296})", "null"},
      {R"({"online":true,"region":"eu","rtt_ms":7})", "7"}};
  for (const auto& [status, want] : rtts) {
    auto v = *json::parse(status);
    const json::Value h = link_host_status_from_json(&v, std::nullopt);
    EXPECT_EQ(json::compact_text(*h.find("rtt_ms")), want) << status;
    EXPECT_TRUE(h.find("region")->is_null()) << status;
  }
  auto s = *json::parse(R"({"address_mode":"Rotating","address_rotates_at":5,"host_key":7,"permanent_id":"",)"
                        R"("session":{"viewer_device":"Laptop","viewer_name":"Ann","epoch":""}})");
  json::Value h = link_host_status_from_json(&s, std::nullopt);
  EXPECT_EQ(h.find("address_mode")->as_string(), "fixed");
  EXPECT_TRUE(h.find("address_rotates_at")->is_null());
  EXPECT_EQ(h.find("host_key"), nullptr);
  EXPECT_EQ(h.find("permanent_id")->as_string(), "");
  const json::Value* session = h.find("session");
  EXPECT_EQ(session->find("viewer_name")->as_string(), "Ann");
  EXPECT_EQ(json::compact_text(*session->find("perms")), R"(["view","input","clipboard","files"])");
  EXPECT_EQ(session->find("epoch"), nullptr);
  // A checked account with an empty text shows the device even though the session names someone.
  h = link_host_status_from_json(&s, CheckedAccount{"", true});
  EXPECT_EQ(h.find("session")->find("viewer_name")->as_string(), "Laptop");
  EXPECT_TRUE(h.find("session")->find("agent")->as_bool());
}

TEST(ServiceIncoming, RequestRecordAndWindowPayload) {
  auto m = *json::parse(R"({"t":"incoming","req":"win-g-1","key":"K","requested_perms":["view"],"queue_size":3,)"
                        R"("temporary":true,"helper_verified":true,"helper_email":"h@x","received_at":1000})");
  json::Value r = link_incoming_from_json(m, std::nullopt);
  EXPECT_EQ(r.find("viewer_name")->as_string(), "h@x");
  EXPECT_TRUE(r.find("account_age_days")->is_null());
  EXPECT_EQ(json::compact_text(*r.find("requested_perms")), R"(["view"])");
  EXPECT_TRUE(r.find("first_contact")->as_bool());
  EXPECT_EQ(r.find("timeout_s")->as_u64(), 60u);
  // Where the request came from passes through when the worker says; nothing else stands in for it.
  EXPECT_EQ(r.find("viewer_from"), nullptr);
  m.set("viewer_from", "192.0.2.7:50321");
  EXPECT_EQ(link_incoming_from_json(m, std::nullopt).find("viewer_from")->as_string(), "192.0.2.7:50321");
  m.set("viewer_from", 7);
  EXPECT_EQ(link_incoming_from_json(m, std::nullopt).find("viewer_from"), nullptr);
  r = link_incoming_from_json(m, host::VerifiedTicket{"ann", 12, true});
  EXPECT_EQ(r.find("viewer_name")->as_string(), "ann");
  EXPECT_EQ(r.find("account_age_days")->as_u64(), 12u);
  EXPECT_TRUE(r.find("is_agent")->as_bool());
  json::Value p = link_window_payload(r, true, true);
  EXPECT_EQ(p.find("queued")->as_u64(), 2u);
  EXPECT_EQ(p.find("received_at")->as_u64(), 1000u);
  EXPECT_TRUE(p.find("deadline_at")->is_null());
  auto bare = *json::parse(R"({"t":"incoming"})");
  EXPECT_EQ(link_window_payload(link_incoming_from_json(bare, std::nullopt), false, true).find("queued")->as_u64(), 0u);
  EXPECT_EQ(json::compact_text(*link_incoming_from_json(bare, std::nullopt).find("requested_perms")),
            R"(["view","input","clipboard","files"])");
}

TEST(ServiceIncoming, AnswerWords) {
  const std::tuple<int64_t, uint64_t, bool, std::optional<std::string>> cases[] = {
      {0, 5, true, std::nullopt},          {0, 0, true, "host-activation-failed"},
      {0, 5, false, "host-activation-failed"}, {1, 0, false, std::nullopt},
      {1, 0, true, "host-activation-failed"}, {2, 0, true, "request-gone"},
      {7, 0, false, "request-gone"},       {3, 0, true, "request-not-head"},
      {6, 0, true, "host-activation-failed"}, {-1, 0, false, "host-activation-failed"},
      {8, 0, true, "host-activation-failed"}};
  for (const auto& [code, epoch, accepted, want] : cases)
    EXPECT_EQ(link_answer_error(AnswerResult{"c", 1, "r", code, epoch}, accepted), want) << code << " " << accepted;
}

}  // namespace
}  // namespace quil::desktop
