// Devices, notifications, the security log, live lanes, returning viewers and their bodies.
#include <gtest/gtest.h>

#include "quil/records/account/activity.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

namespace {
const std::string kDevice =
    R"({"id":"d1","name":"Desk","platform":"windows","status":"pending","wrap_key":"AAAA","created_at":"c","last_seen_at":"l","current":true})";
}

TEST(Activity, DeviceList) {
  auto line = [](const DeviceList& l) {
    std::string s = std::to_string(l.devices.size());
    for (const auto& d : l.devices)
      s += " " + d.id + "/" + d.name + "/" + d.platform + "/" + d.status + "/" + b64(d.wrap_key) + "/" + d.created_at +
           "/" + d.last_seen_at + (d.current ? "/current" : "/-");
    return s;
  };
  const Case cases[] = {
      {R"({"devices":[]})", "ok: 0"},
      {R"({"devices":[)" + kDevice + R"(,["d2","N","linux","active","","c2","l2",false]]})",
       "ok: 2 d1/Desk/windows/pending/AAAA/c/l/current d2/N/linux/active//c2/l2/-"},
      {"{}", "missing field `devices` at line 1 column 2"},
      {R"({"devices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"devices":[)" + kDevice + R"(,{"id":"d2","name":"N","platform":"p","status":"s","wrap_key":"","created_at":"c","last_seen_at":"l"}]})",
       "missing field `current` at line 1 column 247"},
      {R"({"devices":[["d2","N","linux","active","","c2","l2"]]})",
       "invalid length 7, expected struct RemoteDevice with 8 elements at line 1 column 52"},
      {R"({"devices":[{"id":"d","name":"N","platform":"p","status":"s","wrap_key":"AAA","created_at":"c","last_seen_at":"l","current":true}]})",
       "Invalid padding at line 1 column 77"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(device_list_from_json(c.body), line), c.result) << c.body;
}

TEST(Activity, FeedAndLog) {
  auto feed = [](const Feed& f) {
    std::string s = std::to_string(f.notifications.size());
    for (const auto& n : f.notifications) s += " " + n.id + "/" + n.kind + "/" + n.at + "/" + n.device;
    return s;
  };
  const Case feeds[] = {
      {R"({"notifications":[{"id":"1","kind":"device-pending","at":"t"},["2","k","t2","dev"],["3","k","t3"]]})",
       "ok: 3 1/device-pending/t/ 2/k/t2/dev 3/k/t3/"},
      {R"({"notifications":[{"id":"1","kind":"k","at":"t","device":null}]})", "invalid type: null, expected a string at line 1 column 61"},
      {R"({"notifications":[{"id":"1","kind":"k"}]})", "missing field `at` at line 1 column 39"},
      {R"({"notifications":[["1","k"]]})", "invalid length 2, expected struct Notification with 4 elements at line 1 column 27"},
  };
  for (const auto& c : feeds) EXPECT_EQ(outcome(feed_from_json(c.body), feed), c.result) << c.body;

  auto log = [](const Log& l) {
    std::string s = std::to_string(l.events.size());
    for (const auto& e : l.events) s += " " + e.id + "/" + e.kind + "/" + e.at + "/" + e.ip + "/" + e.device;
    return s;
  };
  const Case logs[] = {
      {R"({"events":[]})", "ok: 0"},
      {R"({"events":[{"id":"1","kind":"login","at":"t"},["2","k","t","1.2.3.4"],["3","k","t","ip","dev"]]})",
       "ok: 3 1/login/t// 2/k/t/1.2.3.4/ 3/k/t/ip/dev"},
      {R"({"events":[{"ID":"1","kind":"k","at":"t"}]})", "missing field `id` at line 1 column 41"},
      {R"({"events":[{"id":"1","Kind":"k","at":"t"}]})", "missing field `kind` at line 1 column 41"},
      {R"({"events":[{"id":"1","kind":"k","at":"t","ip":null}]})", "invalid type: null, expected a string at line 1 column 50"},
      {R"({"events":[["1","k"]]})", "invalid length 2, expected struct LogEvent with 5 elements at line 1 column 20"},
  };
  for (const auto& c : logs) EXPECT_EQ(outcome(log_from_json(c.body), log), c.result) << c.body;

  const LogEvent e{"1", "login", "t", "", ""};
  EXPECT_EQ(json::compact_text(log_event_to_value(e)), R"({"at":"t","device":"","id":"1","ip":"","kind":"login"})");
}

TEST(Activity, LiveMarks) {
  auto marks = [](const Marks& m) {
    if (!m.sessions) return std::string("none");
    std::string s = std::to_string(m.sessions->size());
    for (const auto& k : *m.sessions)
      s += " " + k.slot + "/" + k.device_id + "/" + k.device_name + "/" + k.platform + (k.agent ? "/agent/" : "/-/") +
           k.since + (k.mine ? "/mine" : "/-");
    return s;
  };
  const Case cases[] = {
      {"{}", "ok: none"},
      {R"({"sessions":null})", "ok: none"},
      {R"({"sessions":[]})", "ok: 0"},
      {"[]", "ok: none"},
      {"[null]", "ok: none"},
      {R"([[["s","d","n","p",true,"t",true]]])", "ok: 1 s/d/n/p/agent/t/mine"},
      {R"({"sessions":[{"slot":"s","device_id":"d","device_name":"n","since":"t","other":{"a":[1]}}]})",
       "ok: 1 s/d/n//-/t/-"},
      {R"({"sessions":[["s","d","n","","false","t"]]})", "invalid type: string \"false\", expected a boolean at line 1 column 36"},
      {R"({"sessions":[["s","d","n","",false,"t"]]})", "ok: 1 s/d/n//-/t/-"},
      {R"({"sessions":[["s","d","n"]]})", "invalid length 5, expected struct Mark with 7 elements at line 1 column 26"},
      {R"({"sessions":[["s","d"]]})", "invalid length 2, expected struct Mark with 7 elements at line 1 column 22"},
      {R"({"sessions":[{"slot":"s","device_id":"d","device_name":"n"}]})", "missing field `since` at line 1 column 59"},
      {R"({"sessions":[{"slot":"s","device_id":"d","device_name":"n","since":"t","platform":null}]})",
       "invalid type: null, expected a string at line 1 column 86"},
      {R"({"sessions":[{"slot":"s","device_id":"d","device_name":"n","since":"t"},{"slot":"s"}]})",
       "missing field `device_id` at line 1 column 84"},
      {R"({"sessions":null,"sessions":null})", "duplicate field `sessions` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(live_list_from_json(c.body), marks), c.result) << c.body;
}

TEST(Activity, LiveSessionsKeepTheAskedComputersInReplyOrder) {
  const std::vector<Mark> marks{{"s2", "d1", "Laptop", "windows", true, "t1", false},
                                {"sX", "d2", "Other", "", false, "t2", false},
                                {"s1", "d3", "Desk", "", false, "t3", true},
                                {"s2", "d4", "Tab", "", false, "t4", false}};
  const std::map<std::string, std::string, std::less<>> table{{"s1", "pc-1"}, {"s2", "pc-2"}};
  const auto sessions = live_sessions_from_marks(marks, table);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0], (LiveSession{"pc-2", "d1", "Laptop", "windows", true, "t1", false}));
  EXPECT_EQ(sessions[1].computer_id, "pc-1");
  EXPECT_EQ(sessions[2].device_id, "d4");
  EXPECT_TRUE(live_sessions_from_marks({}, table).empty());
  EXPECT_TRUE(live_sessions_from_marks(marks, {}).empty());
  EXPECT_EQ(json::compact_text(live_session_to_value(sessions[0])),
            R"({"agent":true,"computer_id":"pc-2","device_id":"d1","device_name":"Laptop","mine":false,"platform":"windows","since":"t1"})");
}

TEST(Activity, ReturningViewersFromTheWorkersStatus) {
  const auto status = json::parse(
      R"({"returning":[{"id":"v1","name":"Ann","extra":1},{"id":5,"name":"x"},"v3",{"id":"v4","name":null,"device":"d","since":"s"}]})");
  ASSERT_TRUE(status);
  const auto viewers = returning_viewers_from_status(*status);
  ASSERT_EQ(viewers.size(), 2u);
  EXPECT_EQ(viewers[0], (ReturningViewer{"v1", "Ann", "", ""}));
  EXPECT_EQ(viewers[1], (ReturningViewer{"v4", "", "d", "s"}));
  for (const char* s : {"{}", R"({"returning":{"id":"v"}})", R"({"returning":null})", "[]", "null"})
    EXPECT_TRUE(returning_viewers_from_status(*json::parse(s)).empty()) << s;
}

TEST(Activity, BodiesByteForByte) {
  EXPECT_EQ(lane_lease_write("l-1", false), R"({"lease":"l-1"})");
  EXPECT_EQ(lane_lease_write("l-1", true), R"({"agent":true,"lease":"l-1"})");
  EXPECT_EQ(lane_release_write("l-1"), R"({"lease":"l-1"})");
  FeedbackBody f{"Hi \"you\"", true, "1.2.0", "windows-x86_64", "de", ""};
  EXPECT_EQ(feedback_body_write(f),
            R"({"message":"Hi \"you\"","contact_ok":true,"app_version":"1.2.0","platform":"windows-x86_64","lang":"de"})");
  f.diagnostics = "10.0.22631";
  f.contact_ok = false;
  EXPECT_EQ(feedback_body_write(f),
            R"({"message":"Hi \"you\"","contact_ok":false,"app_version":"1.2.0","platform":"windows-x86_64","lang":"de","diagnostics":"10.0.22631"})");
}
