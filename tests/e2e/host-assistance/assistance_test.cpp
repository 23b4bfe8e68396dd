// Temporary assistance through tervane-host: the whole road from prepare to the helper's session and
// back to the permanent host, and the ends the worker forces when the app's conditions fail.
#include <gtest/gtest.h>

#include "assistance_round.h"

namespace {

using namespace quil_e2e;
using namespace std::chrono_literals;

class HostAssistance : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = x_.start("640x480x24"); !why.empty()) {
      QUIL_COMPONENT_MISSING(why);
    }
    ASSERT_NE(rv_.port(), 0) << "quil-rendezvous did not start";
    r_ = std::make_unique<Round>(x_.display(), rv_.port());
    ASSERT_EQ(r_->start_worker(), "");
    ASSERT_EQ(r_->connect_app(), "");
    ASSERT_EQ(r_->regular_online(), "");
  }
  void started() {
    ASSERT_EQ(r_->prepare(), "");
    ASSERT_EQ(r_->sign_and_start(), "");
  }
  App& app() { return *r_->app; }

  quil::testing::Xvfb x_;
  RendezvousProgram rv_;
  std::unique_ptr<Round> r_;
};

TEST_F(HostAssistance, WholeRoad) {
  ASSERT_EQ(r_->prepare(), "");
  EXPECT_NE(quil::hex_encode(r_->lease_key), r_->regular_key);
  ASSERT_EQ(r_->sign_and_start(), "");
  Helper helper(rv_.port());
  ASSERT_EQ(r_->install_claim(helper), "");
  ASSERT_EQ(r_->helper_knocks(helper), "");
  const json::Value& incoming = *r_->incoming;
  EXPECT_TRUE(incoming.find("temporary")->as_bool());
  EXPECT_TRUE(str_is(incoming, "helper_email", kHelperEmail));
  EXPECT_TRUE(incoming.find("helper_verified")->as_bool());
  EXPECT_TRUE(str_is(incoming, "assistance_id", kAssistanceId));
  ASSERT_EQ(r_->answer(), "");
  EXPECT_EQ(r_->answered->find("data")->find("code")->number(), 0);
  EXPECT_TRUE(helper.wait_up()) << helper.last_status();
  EXPECT_EQ(r_->end(), "");
  EXPECT_EQ(r_->regular_back(), "");
}

// Each way the app's conditions can fail ends the assistance without the app asking, and the
// permanent host comes back.
TEST_F(HostAssistance, WindowUnmapped) {
  started();
  r_->window->unmap();
  EXPECT_EQ(r_->regular_back(), "");
  auto probe = r_->probe_after_end();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->find("data")->find("active")->as_bool());
}

TEST_F(HostAssistance, HeartbeatsStopped) {
  started();
  app().heartbeats = false;
  EXPECT_EQ(r_->regular_back(), "");
  EXPECT_EQ(r_->end(), "");  // answered at once: the assistance has ended
}

TEST_F(HostAssistance, AppReconnects) {
  started();
  const json::Value lease = *app().lease;
  app().s.close();
  ASSERT_EQ(r_->connect_app(), "");
  EXPECT_EQ(r_->regular_back(), "");
  auto probe = r_->probe_after_end();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->find("data")->find("active")->as_bool());
  // The old lease is good on the new connection once its assistance has ended.
  app().lease = lease;
  app().heartbeats = false;
  EXPECT_EQ(r_->end(), "");
}

TEST_F(HostAssistance, AppKilled) {
  // The app is a process of its own here: it prepares, shows its window and keeps beating until killed.
  app().s.close();  // the pipe serves one app at a time
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    IndicatorWindow own(x_.display(), getpid());
    auto a = r_->worker->connect(own.w);
    if (!a) _exit(1);
    std::array<uint8_t, 32> nonce{};
    nonce.fill(3);
    json::Value m = json::Object{};
    m.set("authority_nonce", bytes_json(nonce));
    m.set("indicator_hwnd", static_cast<uint64_t>(own.w));
    auto r = a->op("assistance_prepare", std::move(m));
    if (!r || r->find("error")) _exit(2);
    a->lease = *r->find("data")->find("lease");
    (void)!write(ready[1], "r", 1);
    for (;;) a->await([](const json::Value&) { return false; }, 1s);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the app did not prepare";
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The test's app takes the pipe over afterwards and asks.
  ASSERT_EQ(r_->connect_app(), "");
  EXPECT_EQ(r_->regular_back(), "");
  auto probe = r_->probe_after_end();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->find("data")->find("active")->as_bool());
  EXPECT_TRUE(probe->find("data")->find("current")->find("ended")->as_bool());
}

}  // namespace
