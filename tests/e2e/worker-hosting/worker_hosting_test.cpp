// tervane-host hosting end to end: the rendezvous program on loopback, the worker activated in
// temporary folders with an Xvfb as the console's display, a scripted app on its host pipe, and
// viewer endpoints in this process. The app shows a held request, accepts it with "remember", the
// viewer comes back by its pair's address without a new answer, waiting viewers hear "busy" when a
// session starts, and the app's disconnect releases the hold.
#include "worker_hosting_harness.h"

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
