#include "quil/agent/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quil/base/clock.h"
#include "quil/base/json.h"
#include "session_fixture.h"

namespace quil::agent {
namespace {

using namespace quil::agent::testing;

std::string refusal_text(const json::Value& v) { return v.find("structuredContent")->find("message")->as_string(); }
std::string refusal_code(const json::Value& v) { return v.find("structuredContent")->find("error")->as_string(); }

TEST(SessionRegistry, SweepMatrix) {
  struct Case {
    const char* label;
    bool by_agent, one_shot, paused, transfer;
    uint64_t silent_s;
    std::optional<uint64_t> lost_s;  // the connection ended this long before the sweep
    bool ends;
    const char* reason;
    const char* last_event;
  };
  const Case cases[] = {
      {"user tab, live bridge, long silence", false, false, false, false, 5000, {}, false, "", ""},
      {"agent tab, 599 s", true, false, false, false, 599, {}, false, "", ""},
      {"agent tab, 600 s: idle", true, false, false, false, 600, {}, true, "no call came for 10 minutes",
       "mcp-close s"},
      {"agent tab, paused by the user", true, false, true, false, 5000, {}, false, "", ""},
      {"agent tab, running transfer", true, false, false, true, 5000, {}, false, "", ""},
      {"user tab, bridge gone 119 s", false, false, false, false, 119, 119, false, "", ""},
      {"user tab, bridge gone 120 s", false, false, false, false, 120, 120, true,
       "your MCP connection to Quilmar was gone for 2 minutes", "mcp-session s - released"},
      {"agent tab, bridge gone and idle: idle wins", true, false, false, false, 700, 200, true,
       "no call came for 10 minutes", "mcp-close s"},
      {"one-shot, user tab, 600 s", false, true, false, false, 600, {}, true, "no call came for 10 minutes",
       "mcp-session s - released"},
      {"one-shot, 599 s", false, true, false, false, 599, {}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    auto s = f.open("s", 7, c.one_shot, c.by_agent);
    if (c.paused) f.reg.pause("s", f.reg.next_stamp());
    if (c.transfer) f.running.insert("s");
    const uint64_t start = f.clock.mono_us();
    if (c.lost_s) {
      f.clock.set_mono_us(start + (c.silent_s - *c.lost_s) * kSec);
      f.reg.client_seen(7);
    }
    f.clock.set_mono_us(start + c.silent_s * kSec);
    f.rec->log.clear();
    f.reg.sweep();
    EXPECT_EQ(f.reg.has_session(*s), !c.ends);
    EXPECT_EQ(s->closed.load(), c.ends);
    if (c.ends) {
      EXPECT_EQ(f.reg.end_reason("s").value_or(""), c.reason);
      EXPECT_EQ(f.rec->log.back(), c.last_event);
      EXPECT_TRUE(f.rec->has("control s agent="));
      EXPECT_TRUE(f.rec->has("marks s 00"));
      EXPECT_EQ(f.cancelled, std::vector<std::string>{"s"});
    } else {
      EXPECT_TRUE(f.rec->log.empty());
    }
  }
}

TEST(SessionRegistry, IdleOnAgentTabRaisesIdleThenClose) {
  Fixture f;
  f.open("s");
  f.clock.advance_us(600 * kSec);
  f.reg.sweep();
  const std::vector<std::string> tail(f.rec->log.end() - 2, f.rec->log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"mcp-session s - idle", "mcp-close s"}));
}

TEST(SessionRegistry, LostRecordsKeptFourMinutes) {
  Fixture f;
  f.reg.client_seen(3);
  f.clock.advance_us(239 * kSec);
  f.reg.sweep();
  EXPECT_TRUE(f.reg.lost_at(3));
  f.clock.advance_us(1 * kSec);
  f.reg.sweep();
  EXPECT_FALSE(f.reg.lost_at(3));
  // A connection that came back is no longer counted as lost.
  f.reg.client_seen(4);
  f.reg.connection_started(4);
  EXPECT_FALSE(f.reg.lost_at(4));
}

TEST(SessionRegistry, EndReasonsKeptAnHourAndRefusals) {
  Fixture f;
  auto s = f.open("s");
  f.reg.note_end("s", std::string(kEndClosedByAgent));
  f.reg.finish(*s, true, "released");
  f.clock.advance_us(59 * 60 * kSec);
  f.reg.note_end("other", "x");  // pruning happens when another end is noted
  EXPECT_EQ(refusal_text(f.reg.session_refusal("s")), "that session ended: you closed it; call open_session again");
  f.clock.advance_us(60 * kSec);
  f.reg.note_end("other2", "x");
  auto r = f.reg.session_refusal("s");
  EXPECT_EQ(refusal_code(r), "session_closed");
  EXPECT_EQ(refusal_text(r), "no such session of yours: open_session first");
}

TEST(SessionRegistry, CallerSessionChecksOwnerAndTakesConnection) {
  Fixture f;
  auto s = f.open("s", 1);
  EXPECT_EQ(f.reg.caller_session("s", "cursor", "/usr/bin/claude", 9, false), nullptr);
  EXPECT_EQ(f.reg.caller_session("s", "claude", "/other", 9, false), nullptr);
  EXPECT_EQ(f.reg.caller_session("s", "claude", "/usr/bin/claude", 9, true), s);
  std::lock_guard lock(s->info_m);
  EXPECT_EQ(s->connection, 9u);
  EXPECT_TRUE(s->one_shot);
}

TEST(SessionRegistry, OldRecordDoesNotTouchItsSuccessor) {
  Fixture f;
  auto old = f.open("s");
  f.reg.on_tab_closed("s");
  EXPECT_TRUE(old->closed);
  EXPECT_EQ(f.reg.end_reason("s").value_or(""), kEndTabGone);
  EXPECT_TRUE(f.rec->log.empty());  // the view is already gone: nothing is sent
  f.reg.on_tab_closed("s");         // a second close does nothing
  auto fresh = f.open("s");
  EXPECT_FALSE(f.reg.has_session(*old));
  f.reg.finish(*old, true, "released");
  f.reg.end_tab_session(*old, false, 0);
  EXPECT_TRUE(f.reg.has_session(*fresh));
  EXPECT_FALSE(fresh->closed);
  EXPECT_TRUE(f.rec->log.empty());
}

TEST(SessionRegistry, SessionEndedEventOnlyEndsOlderSessions) {
  Fixture f;
  const uint64_t stale = f.reg.next_stamp();
  auto s = f.open("s");
  f.reg.end_tab_session(*s, true, stale);  // queued before this session existed
  EXPECT_TRUE(f.reg.has_session(*s));
  f.reg.end_tab_session(*s, true, f.reg.next_stamp());
  EXPECT_FALSE(f.reg.has_session(*s));
}

TEST(SessionRegistry, PauseAndResume) {
  Fixture f;
  auto s = f.open("s");
  s->ready = true;
  const uint64_t early = f.reg.next_stamp();
  f.reg.pause("s", early);
  const std::vector<std::string> paused{"marks s 00", "state s 0", "control s agent=", "mcp-session s claude paused"};
  EXPECT_EQ(f.rec->log, paused);
  // Taking control again changes only the stamp.
  f.rec->log.clear();
  const uint64_t later = f.reg.next_stamp();
  f.reg.pause("s", later);
  EXPECT_TRUE(f.rec->log.empty());
  EXPECT_EQ(s->control_stamp.load(), later);
  // A stamp older than the latest control is ignored.
  f.reg.pause("s", early);
  EXPECT_EQ(s->control_stamp.load(), later);

  f.reg.resume("s");
  EXPECT_EQ(f.rec->log, (std::vector<std::string>{"control s agent=claude", "marks s 11", "state s 1",
                                                  "mcp-session s claude active"}));
  EXPECT_GT(s->control_stamp.load(), later);
  {
    std::lock_guard lock(s->state_m);
    EXPECT_EQ(s->hold.hold, Hold::active);
  }
  // Unknown ids are silent.
  f.rec->log.clear();
  f.reg.pause("nope", f.reg.next_stamp());
  f.reg.resume("nope");
  EXPECT_TRUE(f.rec->log.empty());
}

TEST(SessionRegistry, PublishViewStateNeedsReadyActiveAndNoBlockedApp) {
  Fixture f;
  auto s = f.open("s");
  f.reg.publish_view_state(*s, Hold::active);
  s->ready = true;
  f.reg.publish_view_state(*s, Hold::active);
  f.reg.publish_view_state(*s, Hold::paused_by_host);
  {
    std::lock_guard lock(s->info_m);
    s->blocked_app = "regedit";
  }
  f.reg.publish_view_state(*s, Hold::active);
  EXPECT_EQ(f.rec->log, (std::vector<std::string>{"state s 0", "state s 1", "state s 0", "state s 0"}));
}

TEST(SessionRegistry, AgentsOffEndsEverySession) {
  Fixture f;
  f.open("a");
  f.open("b");
  f.open("c", 1, false, false);
  f.reg.end_all(std::string(kEndAgentsOff));
  EXPECT_EQ(f.reg.count(), 0u);
  EXPECT_TRUE(f.rec->has("mcp-close a"));
  EXPECT_TRUE(f.rec->has("mcp-close b"));
  EXPECT_TRUE(f.rec->has("mcp-session c - released"));
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(f.reg.end_reason(id).value_or(""), kEndAgentsOff);
}

TEST(SessionRegistry, OpenRequestsJoinedAndAnswered) {
  Fixture f;
  auto first = f.reg.open_request_join("pc-1", "claude", "/c");
  ASSERT_TRUE(first.created);
  auto again = f.reg.open_request_join("pc-1", "claude", "/c");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.request, first.request);
  EXPECT_TRUE(f.reg.open_request_join("pc-1", "claude", "/other").other);
  EXPECT_TRUE(f.reg.open_request_join("pc-2", "cursor", "/x").created);
  EXPECT_FALSE(first.request->latest());
  const uint64_t id = first.request->id;
  f.reg.open_result(id, open_result::Waiting{});
  EXPECT_TRUE(std::holds_alternative<open_result::Waiting>(*first.request->latest()));
  EXPECT_EQ(f.reg.open_requests(), 2u);
  f.reg.open_result(id, open_result::Session{"tab-4", true});
  EXPECT_EQ(f.reg.open_requests(), 1u);
  // Closed now: a third answer is dropped, and every watcher still reads the final one.
  f.reg.open_result(id, open_result::Failed{"busy"});
  EXPECT_EQ(std::get<open_result::Session>(*again.request->latest()).session, "tab-4");
  f.reg.open_result(12345, open_result::Waiting{});  // unknown: dropped
}

TEST(SessionRegistry, OpenFailureResultTable) {
  struct Case {
    const char* failure;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"busy", "busy", "Office is busy with another session"},
      {"timeout", "consent_timeout", "nobody accepted within 2 minutes"},
      {"offline", "offline", "Office is not online"},
      {"rejected", "consent_denied", "the person at Office declined"},
      {"declined", "consent_denied", "the person at Office declined"},
      {"not_found", "not_found", "Quilmar cannot find Office now"},
      {"pair_gone", "not_found", "Quilmar cannot find Office now"},
      {"auth_wrong", "bad_request",
       "Office needs a password the user has not saved in Quilmar; ask the user to connect once and save it"},
      {"auth_required", "bad_request",
       "Office needs a password the user has not saved in Quilmar; ask the user to connect once and save it"},
      {"signed_out", "signed_out", "the user is signed out of Quilmar"},
      {"agent_disabled", "agent_disabled", "the person at Office does not let AI agents in"},
      {"ice_failed", "offline", "the connection to Office failed (ice_failed)"},
      {"", "offline", "the connection to Office failed ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto r = open_failure_result(c.failure, "Office");
    EXPECT_EQ(refusal_code(r), c.code);
    EXPECT_EQ(refusal_text(r), c.text);
    EXPECT_TRUE(r.find("isError")->as_bool());
  }
}

}  // namespace
}  // namespace quil::agent
