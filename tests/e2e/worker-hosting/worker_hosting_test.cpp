// tervane-host hosting end to end: the rendezvous program on loopback, the worker activated in
// temporary folders with an Xvfb as the console's display, a scripted app on its host pipe, and
// viewer endpoints in this process. The app shows a held request, accepts it with "remember", the
// viewer comes back by its pair's address without a new answer, waiting viewers hear "busy" when a
// session starts, and the app's disconnect releases the hold.
#include "worker_hosting_harness.h"

// Xlib after gtest (in the harness): its macros would break gtest's templates.
#include <X11/Xlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

using namespace worker_e2e;

TEST_F(WorkerHosting, ShownAcceptedRememberedAndBack) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());
  App app = w.connect();
  app.send(R"({"t":"hello","request_shown_v1":true})");
  app.send(R"({"t":"activate"})");
  auto online = app.wait([](const json::Value& v) {
    return is_status_with(v, [](const json::Value& s) {
      // Rotating mode: the viewer dials the current address.
      return s.find("online")->as_bool() && !text(s, "address").empty();
    });
  });
  ASSERT_TRUE(online) << w.log();
  const uint64_t id = std::stoull(text(*online, "address"));
  const std::string generation = text(*online, "worker_generation");

  // A viewer asks; the app announced that it shows requests, so the worker holds it for the app.
  Viewer v(server->port(), "laptop");
  ASSERT_TRUE(v.connect(id));
  auto incoming = app.wait_t("incoming");
  ASSERT_TRUE(incoming) << w.log();
  EXPECT_TRUE(incoming->find("awaiting_show")->as_bool());
  EXPECT_EQ(text(*incoming, "viewer_device"), "laptop");
  const std::string req = text(*incoming, "req");
  const uint64_t received = incoming->find("native_received_us")->as_u64();

  app.send(R"({"t":"request_shown","req":")" + req + R"(","worker_generation":")" + generation +
           R"(","received_us":)" + std::to_string(received) + R"(,"command_id":"s1","connection_generation":1})");
  auto shown = app.wait_t("request_shown_result");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->find("error")->is_null()) << text(*shown, "error");
  EXPECT_TRUE(shown->find("deadline_at")->is_u64());

  // Accepted with "remember": the request's end comes before the answer's result.
  app.seen.clear();
  app.send(R"({"t":"answer","req":")" + req +
           R"(","accept":true,"perms":["view","input"],"remember":true,"command_id":"a1","connection_generation":1})");
  auto result = app.wait_t("answer_result");
  ASSERT_TRUE(result) << w.log();
  EXPECT_EQ(result->find("code")->as_u64(), 0u);
  const std::string epoch = text(*result, "session_epoch");
  EXPECT_NE(epoch, "0");
  int gone_at = -1, result_at = -1;
  for (size_t i = 0; i < app.seen.size(); ++i) {
    if (text(app.seen[i], "t") == "incoming_gone" && gone_at < 0) {
      gone_at = static_cast<int>(i);
      EXPECT_EQ(text(app.seen[i], "reason"), "cancelled");
    }
    if (text(app.seen[i], "t") == "answer_result") result_at = static_cast<int>(i);
  }
  EXPECT_GE(gone_at, 0);
  EXPECT_LT(gone_at, result_at);
  ASSERT_TRUE(v.wait([&] { return v.ups > 0 && v.got_control("pair"); })) << w.log();
  // The session's status came with the answer's events (the session comes up inside the answer).
  std::string instance;
  auto session_status = [&](const json::Value& st) {
    const json::Value* session = st.find("session");
    if (text(st, "t") != "status" || !session || !session->is_object()) return false;
    instance = text(*session, "instance");
    return text(*session, "epoch") == epoch && session->find("perms")->as_array().size() == 2;
  };
  if (std::none_of(app.seen.begin(), app.seen.end(), session_status)) {
    ASSERT_TRUE(app.wait(session_status));
  }
  ASSERT_FALSE(instance.empty());
  const std::string pairs = read_file(w.data / "host" / "pairs.json");
  auto pair_list = json::parse(pairs);
  ASSERT_TRUE(pair_list && pair_list->is_array() && pair_list->as_array().size() == 1) << pairs;
  const std::string secret = text(pair_list->as_array()[0], "secret");

  // The app ends exactly this session.
  app.send(R"({"t":"end_session_if_current","instance":")" + instance + R"(","epoch":")" + epoch + R"("})");
  ASSERT_TRUE(v.wait([&] { return v.downs > 0; }));
  ASSERT_TRUE(app.wait([](const json::Value& s) {
    return is_status_with(s, [](const json::Value& st) { return st.find("session")->is_null(); });
  }));

  // The viewer comes back by its pair's address of this minute: no request, the session comes up.
  auto key = quil::hex_decode(secret);
  ASSERT_TRUE(key && key->size() == 32);
  const uint32_t minute = static_cast<uint32_t>(clock_wall_us() / 60'000'000);
  app.seen.clear();
  const int ups_before = v.ups;
  ASSERT_TRUE(v.connect(rv_minute_address(key->data(), 113, minute, 0)));
  ASSERT_TRUE(v.wait([&] { return v.ups > ups_before; })) << w.log();
  for (const auto& e : app.seen) EXPECT_NE(text(e, "t"), "incoming");

  // Three viewers wait; the session that is up ends; when the pair's next session starts, they
  // all hear "busy".
  app.send(R"({"t":"end_session"})");
  ASSERT_TRUE(v.wait([&] { return v.downs > 1; }));
  std::vector<std::unique_ptr<Viewer>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Viewer>(server->port(), ("waiting-" + std::to_string(i)).c_str()));
    ASSERT_TRUE(waiting.back()->connect(id));
  }
  ASSERT_TRUE(app.wait([](const json::Value& e) {
    return text(e, "t") == "incoming" && e.find("queue_size")->as_u64() == 3;
  })) << w.log();
  app.seen.clear();
  const int ups_again = v.ups;
  ASSERT_TRUE(v.connect(rv_minute_address(key->data(), 113, static_cast<uint32_t>(clock_wall_us() / 60'000'000), 0)));
  ASSERT_TRUE(v.wait([&] { return v.ups > ups_again; })) << w.log();
  int busy = 0;
  ASSERT_TRUE(app.wait([&](const json::Value& e) {
    if (text(e, "t") == "incoming_gone" && text(e, "reason") == "busy") ++busy;
    return busy == 3;
  })) << w.log();
  app.send(R"({"t":"end_session"})");
  ASSERT_TRUE(v.wait([&] { return v.downs > 2; }));
}

TEST_F(WorkerHosting, TheAppsDisconnectReleasesTheHold) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());
  std::optional<App> app(w.connect());
  app->send(R"({"t":"hello","request_shown_v1":true})");
  app->send(R"({"t":"activate"})");
  auto online = app->wait([](const json::Value& v) {
    return is_status_with(v, [](const json::Value& s) {
      // Rotating mode: the viewer dials the current address.
      return s.find("online")->as_bool() && !text(s, "address").empty();
    });
  });
  ASSERT_TRUE(online);
  Viewer v(server->port(), "tablet");
  ASSERT_TRUE(v.connect(std::stoull(text(*online, "address"))));
  auto held = app->wait_t("incoming");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->find("awaiting_show")->as_bool());
  app.reset();  // the app goes away
  App again = w.connect();
  again.send(R"({"t":"hello"})");
  auto head = again.wait_t("incoming");
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->find("awaiting_show")->as_bool());
  EXPECT_TRUE(head->find("deadline_at")->is_u64());
}

// The person's X server ends under a session and comes back under a new number, the same person
// still at the console (X restarted on :1 in place of :0). The session ends, the app hears of the
// loss, and the worker follows: its engine starts again on the new display, where a viewer's
// pointer now moves the pointer.
TEST_F(WorkerHosting, TheConsolesNewDisplayIsFollowedAndTheAppHearsOfTheLoss) {
  auto first = std::make_unique<quil::testing::Xvfb>();
  QUIL_START_XVFB(*first, "320x240x24");
  const std::string lost_display = first->display();
  Worker w;
  std::ofstream(w.console_file, std::ios::trunc) << ::getuid() << " " << lost_display;
  w.launch(server->port(), lost_display);
  App app = w.connect();
  app.send(R"({"t":"hello"})");
  app.send(R"({"t":"activate"})");
  auto online_address = [&]() -> uint64_t {
    auto online = app.wait([](const json::Value& v) {
      return is_status_with(v, [](const json::Value& s) {
        return s.find("online")->as_bool() && !text(s, "address").empty();
      });
    });
    return online ? std::stoull(text(*online, "address")) : 0;
  };
  // A viewer asks and the app lets it in, with input.
  auto session = [&](Viewer& v, uint64_t address, const std::string& id) {
    ASSERT_TRUE(v.connect(address));
    auto incoming = app.wait_t("incoming");
    ASSERT_TRUE(incoming) << w.log();
    app.send(R"({"t":"answer","req":")" + text(*incoming, "req") +
             R"(","accept":true,"perms":["view","input"],"command_id":")" + id + R"(","connection_generation":1})");
    auto result = app.wait_t("answer_result");
    ASSERT_TRUE(result) << w.log();
    ASSERT_EQ(result->find("code")->as_u64(), 0u) << w.log();
    ASSERT_TRUE(v.wait([&] { return v.ups > 0; })) << w.log();
  };
  const uint64_t address = online_address();
  ASSERT_NE(address, 0u) << w.log();
  Viewer before(server->port(), "laptop");
  session(before, address, "a1");
  if (HasFatalFailure()) return;

  // The server that comes back (started now, so that it takes another number).
  quil::testing::Xvfb second;
  QUIL_START_XVFB(second, "640x480x24");
  ASSERT_NE(second.display(), lost_display);

  // The X server ends: the session ends and the app is told, once.
  app.seen.clear();
  first->stop();
  auto notice = app.wait([](const json::Value& v) { return text(v, "t") == "notice"; });
  ASSERT_TRUE(notice) << w.log();
  EXPECT_EQ(text(*notice, "what"), "display-lost");
  ASSERT_TRUE(before.wait([&] { return before.downs > 0; })) << w.log();
  EXPECT_TRUE(w.logged("the display " + lost_display + " went away")) << w.log();

  // It comes back under another number for the same person. Its engine is reached once it has
  // registered anew (under the same address): a viewer that asks before finds nobody there.
  std::ofstream(w.console_file, std::ios::trunc) << ::getuid() << " " << second.display();
  const std::string followed = "the console's display is " + second.display();
  ASSERT_TRUE(eventually(
                  [&] {
                    const std::string log = w.log();
                    const size_t at = log.find(followed);
                    return at != std::string::npos && log.find("registered as", at) != std::string::npos;
                  },
                  std::chrono::seconds(20)))
      << w.log();
  const uint64_t again = online_address();
  ASSERT_NE(again, 0u) << w.log();
  for (const auto& e : app.seen) {
    if (text(e, "t") == "notice") {
      EXPECT_EQ(text(e, "what"), "display-lost");
    }
  }

  Viewer after(server->port(), "tablet");
  session(after, again, "a2");
  if (HasFatalFailure()) return;
  Display* d = XOpenDisplay(second.display().c_str());
  ASSERT_NE(d, nullptr);
  auto pointer = [&] {
    Window root, child;
    int x = -1, y = -1, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    return std::make_pair(x, y);
  };
  const auto centre = pointer();
  bool moved = eventually([&] {
    InputEvent e{};
    e.kind = 0;
    e.x = 40;
    e.y = 30;
    sess_queue_input(after.ep, &e);
    return pointer() != centre;
  }, std::chrono::seconds(20));
  const auto at = pointer();
  XCloseDisplay(d);
  EXPECT_TRUE(moved) << "the pointer stayed at " << centre.first << "," << centre.second << "\n" << w.log();
  EXPECT_FALSE(w.logged("no screen to put input in")) << w.log();
  EXPECT_NEAR(at.first, 40, 2);
  EXPECT_NEAR(at.second, 30, 2);
}

TEST_F(WorkerHosting, APlantedLinkInTheImportSourceIsNotFollowed) {
  Worker w;
  const fs::path source = w.app_data / "engine" / "host";
  fs::create_directories(source);
  std::ofstream(w.root / "secret") << std::string(32, 's');
  fs::create_symlink(w.root / "secret", source / "identity.key");
  w.launch(server->port(), ":0");
  ASSERT_TRUE(eventually([&] { return w.log().find("a link in the place of a file") != std::string::npos; }))
      << w.log();
  EXPECT_FALSE(fs::exists(w.data / "host" / "identity.key"));
  App app = w.connect();
  app.send(R"({"t":"activate"})");
  ASSERT_TRUE(app.wait_t("status"));
  EXPECT_NE(w.log().find("engine start deferred: earlier host state not imported yet"), std::string::npos);
}

}  // namespace
