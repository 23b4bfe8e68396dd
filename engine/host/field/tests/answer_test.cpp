// Serving "inspect?": refusals, the walk's header, and the delivery of the reply blob (sent again
// when another blob replaced it, retried while the channel is busy, given up when the drive ends).
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "fakes.h"
#include "field_testing.h"
#include "inspect_answer.h"

namespace kvx::host {
namespace {

using test::fixture_session;

struct BlobLink : test::RecordingLink {
  std::vector<std::string> blobs;
  std::deque<int> send_results;   // what the next sends answer (0 when empty)
  std::deque<int> state_results;  // what blob_state answers (1 when empty)
  int pauses = 0;
  HostCore* core = nullptr;
  int stop_after_pauses = -1;

  int send_blob(uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number) override {
    EXPECT_EQ(kind, 6u);
    int r = 0;
    if (!send_results.empty()) r = send_results.front(), send_results.pop_front();
    if (r == 0) {
      blobs.emplace_back(reinterpret_cast<const char*>(data), len);
      *number = static_cast<uint32_t>(blobs.size());
    }
    return r;
  }
  int blob_state(uint32_t) override {
    if (state_results.empty()) return 1;
    int r = state_results.front();
    state_results.pop_front();
    return r;
  }
};

void count_pause(void* user, int ms) {
  auto* l = static_cast<BlobLink*>(user);
  EXPECT_EQ(ms, 10);
  if (++l->pauses == l->stop_after_pauses) l->core->field.run.store(0);
}

struct Host {
  HostCore core;
  test::FakeDesktop desk;
  BlobLink link;
  InspectContext ctx{core, link, desk, test::test_clock, count_pause, &link};
  Host() {
    link.core = &core;
    core.field.run.store(1);
    core.video.video_width = 960;
    core.video.video_height = 540;
    core.video.picture_width = 1920;
    core.video.picture_height = 1080;
  }
  void drive() {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_set_agent(core.agent, "bot", nullptr);
  }
};

const std::string kTree = R"({"windows":[{"id":1,"pid":42,"element":{"kind":"window","name":"Editor","children":[
    {"kind":"button","name":"Save","rect":[100,100,300,140]},
    {"kind":"edit","name":"Title","value":"Draft","focused":true,"rect":[100,200,900,240]}]}}]})";

TEST(InspectAnswer, RefusalsAndMalformedRequests) {
  Host h;
  host_inspect_answer(h.ctx, nullptr, "17", 0);
  ASSERT_EQ(h.link.blobs.size(), 1u);
  EXPECT_EQ(h.link.blobs[0], "17\toff\t0x0\t0\t-\t\t\n");
  for (const char* bad : {"17 10,10,5,20", "a1", "123456789012345678901234", ""}) host_inspect_answer(h.ctx, nullptr, bad, 0);
  EXPECT_EQ(h.link.blobs.size(), 1u);

  h.drive();
  h.desk.front = {"KeePassXC", "Vault"};
  host_inspect_answer(h.ctx, nullptr, "18", 0);
  EXPECT_EQ(h.link.blobs.back(), "18\tblocked\t0x0\t0\t-\tKeePassXC\tVault\n");
  h.desk.front = {"editor", "A file"};
  host_inspect_answer(h.ctx, nullptr, "19", 0);
  EXPECT_EQ(h.link.blobs.back(), "19\tdenied\t0x0\t0\t-\teditor\tA file\n");
  {
    std::lock_guard<std::mutex> l(h.core.lock);
    agent_state_pause(h.core.agent, test::g_now, nullptr);
  }
  host_inspect_answer(h.ctx, nullptr, "20", 0);
  EXPECT_EQ(h.link.blobs.back(), "20\tpaused\t0x0\t0\t-\t\t\n");
}

TEST(InspectAnswer, WalksTheFrontWindowIntoThePicture) {
  Host h;
  h.drive();
  auto s = fixture_session(kTree);
  host_inspect_answer(h.ctx, s.get(), "21", 1);
  ASSERT_EQ(h.link.blobs.size(), 1u);
  EXPECT_EQ(h.link.blobs[0],
            "21\tok\t960x540\t2\t-\teditor\tA file\n"
            "0\tbutton\t-\t50,50,150,70\tSave\t\n"
            "0\tedit\tfocused\t50,100,450,120\tTitle\tDraft\n");
  // Within a region only what overlaps it.
  host_inspect_answer(h.ctx, s.get(), "22 0,0,200,90", 1);
  EXPECT_EQ(h.link.blobs.back(), "22\tok\t960x540\t1\t-\teditor\tA file\n0\tbutton\t-\t50,50,150,70\tSave\t\n");
  host_inspect_answer(h.ctx, s.get(), "23 0,500,10,510", 1);
  EXPECT_EQ(h.link.blobs.back(), "23\tempty\t960x540\t0\t-\teditor\tA file\n");
}

TEST(InspectAnswer, DeliveryIsCheckedAndRepaired) {
  Host h;
  h.drive();
  auto s = fixture_session(kTree);
  // Busy twice, then sent; in flight once; then another blob replaced it: sent again, delivered.
  h.link.send_results = {-2, -2, 0, 0};
  h.link.state_results = {0, -1, 1};
  host_inspect_answer(h.ctx, s.get(), "30", 1);
  EXPECT_EQ(h.link.blobs.size(), 2u);
  EXPECT_EQ(h.link.blobs[0], h.link.blobs[1]);
  EXPECT_EQ(h.link.pauses, 4);

  // Never delivered: the tries stop after 2 s (200 pauses of 10 ms).
  Host g;
  g.drive();
  for (int i = 0; i < 1000; ++i) g.link.state_results.push_back(0);
  host_inspect_answer(g.ctx, s.get(), "31", 1);
  EXPECT_EQ(g.link.pauses, 200);
  EXPECT_EQ(g.link.blobs.size(), 1u);

  // The drive ends while waiting: no more tries.
  Host d;
  d.drive();
  d.link.stop_after_pauses = 3;
  for (int i = 0; i < 1000; ++i) d.link.send_results.push_back(-2);
  host_inspect_answer(d.ctx, s.get(), "32", 1);
  EXPECT_EQ(d.link.pauses, 3);

  // From the network thread (wait = 0): one send, no waiting; a refusal other than busy ends it too.
  Host n;
  n.link.send_results = {-2};
  host_inspect_answer(n.ctx, nullptr, "33", 0);
  EXPECT_EQ(n.link.pauses, 0);
  Host e;
  e.drive();
  e.link.send_results = {-1};
  host_inspect_answer(e.ctx, s.get(), "34", 1);
  EXPECT_EQ(e.link.pauses, 0);
}

}  // namespace
}  // namespace kvx::host

// The dispatcher's side: "field?" waits for the field thread (four at most), "inspect?" becomes the
// pending inspection, and without a field thread both are answered at once.
#include "control.h"

namespace kvx::host {
namespace {

TEST(FieldRequests, QueueOfFourAndThePendingInspection) {
  HostCore core;
  test::FakeDesktop desk;
  BlobLink link;
  Injector in{core, desk, link};
  const HostFacts facts{"1", false};
  {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_set_agent(core.agent, "bot", nullptr);
  }
  // No field thread: an empty field at once, and the inspection answered "denied" here.
  host_on_control(in, facts, "field?", "9 extra", 1'000'000);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0], (std::pair<std::string, std::string>{"field-done", "9\t"}));
  host_on_control(in, facts, "inspect?", "10", 1'000'000);
  ASSERT_EQ(link.blobs.size(), 1u);
  EXPECT_EQ(link.blobs[0], "10\tdenied\t0x0\t0\t-\teditor\tA file\n");

  core.field_thread = 1;
  link.sent.clear();
  for (const char* id : {"1", "2", "3", "4", "5"}) host_on_control(in, facts, "field?", id, 2'000'000);
  ASSERT_EQ(link.sent.size(), 1u);  // the fifth, at once
  EXPECT_EQ(link.sent[0].second, "5\t");
  host_on_control(in, facts, "inspect?", "11", 2'000'000);
  host_on_control(in, facts, "inspect?", "12 0,0,5,5", 2'000'000);
  EXPECT_EQ(link.blobs.size(), 1u);
  char id[24], pending[64];
  {
    std::lock_guard<std::mutex> l(core.lock);
    EXPECT_EQ(field_queue_take(core.field, id), 4);
    EXPECT_STREQ(id, "1");
    EXPECT_TRUE(field_take_pending(core.field, pending));
    EXPECT_STREQ(pending, "12 0,0,5,5");  // the newer replaces the one not yet run
    EXPECT_FALSE(field_take_pending(core.field, pending));
  }
  // The drive ends: the waiting requests are forgotten.
  {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_set_agent(core.agent, "", nullptr);
  }
  agent_drive_changed(core, link);
  EXPECT_EQ(core.field.run.load(), 0);
  std::lock_guard<std::mutex> l(core.lock);
  EXPECT_EQ(field_queue_take(core.field, id), 0);
}

}  // namespace
}  // namespace kvx::host
