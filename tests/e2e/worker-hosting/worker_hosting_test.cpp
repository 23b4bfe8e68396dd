// tervane-host hosting end to end: the rendezvous program on loopback, the worker activated in
// temporary folders with an Xvfb as the console's display, a scripted app on its host pipe, and
// viewer endpoints in this process. The app shows a held request, accepts it with "remember", the
// viewer comes back by its pair's address without a new answer, waiting viewers hear "busy" when a
// session starts, and the app's disconnect releases the hold.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvex/engine.h"
#include "quil/base/hex.h"
#include "quil/base/json.h"
#include "quil/platform/local_socket.h"
#include "rendezvous_program.h"
#include "worker_program.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using quil_e2e::eventually;
using quil_e2e::read_file;
namespace json = quil::json;
using namespace std::chrono_literals;
using quil::local::LocalStream;
using Clock = std::chrono::steady_clock;


std::string text(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The scripted app: JSON lines both ways.
struct App : quil_e2e::AppPipe {
  std::vector<json::Value> seen;
  // The next event (a line that reads as JSON), kept in `seen`.
  std::optional<json::Value> next(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
      auto v = json::parse(*l);
      if (!v) continue;
      seen.push_back(*v);
      return *v;
    }
    return std::nullopt;
  }
  // The next event for which `want` holds, within 20 s; the events before it stay in `seen`.
  std::optional<json::Value> wait(const std::function<bool(const json::Value&)>& want) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      auto v = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!v) return std::nullopt;
      if (want(*v)) return v;
    }
    return std::nullopt;
  }
  std::optional<json::Value> wait_t(const std::string& t) {
    return wait([&](const json::Value& v) { return text(v, "t") == t; });
  }
};

// One viewer endpoint with what its app saw.
struct Viewer {
  std::string dir;
  Endpoint* ep = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int ups = 0, downs = 0;
  std::vector<std::pair<std::string, std::string>> controls;

  explicit Viewer(uint16_t rv_port, const char* name) {
    char tmpl[] = "/tmp/quil-viewer-XXXXXX";
    dir = ::mkdtemp(tmpl);
    EndpointConfig cfg{};
    cfg.role = 2;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = name;
    cfg.user = this;
    cfg.on_session = [](void* u, int up) {
      auto* v = static_cast<Viewer*>(u);
      std::lock_guard l(v->m);
      (up ? v->ups : v->downs)++;
      v->cv.notify_all();
    };
    cfg.on_control = [](void* u, const char* control, const char* value) {
      auto* v = static_cast<Viewer*>(u);
      std::lock_guard l(v->m);
      v->controls.emplace_back(control, value);
      v->cv.notify_all();
    };
    ep = ep_create_plain(&cfg);
  }
  ~Viewer() {
    ep_destroy(ep);
    fs::remove_all(dir);
  }
  bool connect(uint64_t address) {
    ConnectRequest r{};
    r.address = address;
    r.password = "";
    return ep_connect(ep, &r) == 0;
  }
  template <class P>
  bool wait(P p) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, p);
  }
  bool got_control(const std::string& name) {
    for (auto& [n, v] : controls)
      if (n == name) return true;
    return false;
  }
};

// The worker as the service starts it, hosting through the rendezvous program on `display`.
struct Worker : quil_e2e::WorkerProgram {
  fs::path app_data;
  Worker() : WorkerProgram("hosting-e2e") {
    app_data = root / "app-data";
    fs::create_directories(app_data);
  }
  void launch(uint16_t rv_port, const std::string& display) {
    env = {{"QUIL_APP_DATA", app_data.string()},       {"TERVANE_RV", "127.0.0.1"},
           {"TERVANE_RV_PORT", std::to_string(rv_port)}, {"KORVEX_RV_KA_MS", "100"},
           {"DISPLAY", display}};
    WorkerProgram::launch();
  }
  App connect() { return App{{connect_stream(), {}}, {}}; }
};

class WorkerHosting : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::setenv("KORVEX_RV_KA_MS", "100", 1);
    server = new quil_e2e::RendezvousProgram();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_NE(server->port(), 0) << "quil-rendezvous did not start"; }
  static inline quil_e2e::RendezvousProgram* server = nullptr;
};

bool is_status_with(const json::Value& v, const std::function<bool(const json::Value&)>& p) {
  return text(v, "t") == "status" && p(v);
}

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
