// The field thread over a fixture tree: it starts idle, reads the focused field while an agent
// drives, answers queued "field?" requests and the pending inspection, and stops with the host.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes.h"
#include "field_testing.h"
#include "field_thread.h"

namespace kvx::host {
namespace {

const char* const kTree = R"({"windows":[{"id":1,"pid":42,"element":{"kind":"window","name":"Editor","children":[
    {"kind":"edit","name":"Subject","value":"Hi there","text":"Hi there","caret":[2,2],"focused":true,
     "rect":[10,10,200,30]}]}}]})";

struct ThreadLink : test::RecordingLink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> blobs;
  void send_control(const char* n, const char* v) override {
    std::lock_guard<std::mutex> l(m);
    sent.emplace_back(n, v);
    cv.notify_all();
  }
  int send_blob(uint32_t, const uint8_t* data, uint64_t len, uint32_t* number) override {
    std::lock_guard<std::mutex> l(m);
    blobs.emplace_back(reinterpret_cast<const char*>(data), len);
    *number = 1;
    cv.notify_all();
    return 0;
  }
  int blob_state(uint32_t) override { return 1; }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), done);
  }
  bool has(const std::string& name, const std::string& value) {
    for (auto& s : sent)
      if (s.first == name && s.second == value) return true;
    return false;
  }
};

TEST(FieldThread, ReadsAnswersAndInspectsWhileAnAgentDrives) {
  HostCore core;
  ThreadLink link;
  FieldThreadOptions o;
  o.opener.open = [](void*, uint32_t timeout_ms) { return test::fixture_client(kTree, timeout_ms); };
  o.open_desktop = [] { return std::make_unique<test::FakeDesktop>(); };
  FieldThread thread(core, link, o);
  ASSERT_TRUE(thread.start());
  EXPECT_EQ(core.field_thread.load(), 1);
  {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_set_agent(core.agent, "bot", nullptr);
  }
  core.field.run = 1;
  core.field.wake.set();
  const std::string line = "edit\t-\t2+0\t8\t0\tSubject\tHi there";
  EXPECT_TRUE(link.wait([&] { return link.has("field", line); }));
  {
    std::lock_guard<std::mutex> l(core.lock);
    field_queue_push(core.field, "7");
    field_queue_push(core.field, "8");
    field_set_pending(core.field, "9");
  }
  core.field.wake.set();
  EXPECT_TRUE(link.wait([&] { return link.has("field-done", "7\t" + line) && link.has("field-done", "8\t" + line); }));
  EXPECT_TRUE(link.wait([&] { return !link.blobs.empty(); }));
  EXPECT_EQ(link.blobs[0].substr(0, 5), "9\tok\t");
  EXPECT_NE(link.blobs[0].find("\tSubject\tHi there\n"), std::string::npos);
  core.field.run = 0;
  EXPECT_TRUE(thread.stop());
  EXPECT_EQ(core.field_thread.load(), 0);
}

TEST(FieldThread, WithoutAClientFieldsAreAbsentAndInspectionsDenied) {
  HostCore core;
  ThreadLink link;
  FieldThreadOptions o;
  o.opener.open = [](void*, uint32_t) { return std::unique_ptr<quil::uia::Client>(); };
  o.open_desktop = [] { return std::make_unique<test::FakeDesktop>(); };
  FieldThread thread(core, link, o);
  ASSERT_TRUE(thread.start());
  {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_set_agent(core.agent, "bot", nullptr);
    field_queue_push(core.field, "3");
    field_set_pending(core.field, "4");
  }
  core.field.run = 1;
  core.field.wake.set();
  EXPECT_TRUE(link.wait([&] { return link.has("field-done", "3\t") && !link.blobs.empty(); }));
  EXPECT_EQ(link.blobs[0], "4\tdenied\t0x0\t0\t-\teditor\tA file\n");
  EXPECT_TRUE(link.logged("UI Automation did not start: the field in focus is not told"));
  core.field.run = 0;
  EXPECT_TRUE(thread.stop());
}

}  // namespace
}  // namespace kvx::host
