#pragma once
// The access-policy end-to-end test's harness: tervane-host launched in temporary folders against the rendezvous
// program, a scripted app on its host pipe (JSON lines both ways) and viewer endpoints in the test.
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
#include "xvfb.h"

namespace worker_e2e {

namespace fs = std::filesystem;
namespace json = quil::json;
using namespace std::chrono_literals;
using quil::local::LocalStream;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class F>
bool eventually(F f, std::chrono::seconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

inline std::string text(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The scripted app: JSON lines both ways.
struct App {
  LocalStream s;
  std::string pending;
  std::vector<json::Value> seen;
  void send(const std::string& line) {
    std::string b = line + "\n";
    size_t done = 0;
    while (done < b.size()) done += *s.write_some(b.data() + done, b.size() - done);
  }
  std::optional<json::Value> next(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (size_t lf = pending.find('\n'); lf != std::string::npos) {
        auto v = json::parse(pending.substr(0, lf));
        pending.erase(0, lf + 1);
        if (!v) continue;
        seen.push_back(*v);
        return *v;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{s.native_handle(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return std::nullopt;
      char buf[65536];
      auto n = s.read_some(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      pending.append(buf, *n);
    }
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
  std::vector<uint32_t> statuses;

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
    cfg.on_status = [](void* u, uint32_t kind, const char*) {
      auto* v = static_cast<Viewer*>(u);
      std::lock_guard l(v->m);
      v->statuses.push_back(kind);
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
  bool connect(uint64_t address, const char* password = "", const std::vector<uint8_t>& extra = {}) {
    ConnectRequest r{};
    r.address = address;
    r.password = password;
    r.extra_data = extra.empty() ? nullptr : extra.data();
    r.extra_len = extra.size();
    return ep_connect(ep, &r) == 0;
  }
  bool saw_status(uint32_t kind) {
    return std::find(statuses.begin(), statuses.end(), kind) != statuses.end();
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

struct Worker {
  fs::path root, data, run, app_data;
  pid_t pid = -1;

  Worker() {
    std::string t = (fs::temp_directory_path() / "quil-hosting-XXXXXX").native();
    root = ::mkdtemp(t.data());
    data = root / "data";
    run = root / "run";
    app_data = root / "app-data";
    fs::create_directories(run);
    fs::create_directories(app_data);
    std::ofstream(root / "console-user") << ::getuid();
  }
  ~Worker() {
    stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void launch(uint16_t rv_port, const std::string& display) {
    pid = fork();
    if (pid == 0) {
      ::setenv("QUIL_PROGRAMDATA", data.c_str(), 1);
      ::setenv("QUIL_RUN_DIR", run.c_str(), 1);
      ::setenv("QUIL_MACHINE_KEY", (root / "machine.key").c_str(), 1);
      ::setenv("QUIL_CONSOLE_USER_FILE", (root / "console-user").c_str(), 1);
      ::setenv("QUIL_WORKER_SESSION", "hosting-e2e", 1);
      ::setenv("QUIL_APP_DATA", app_data.c_str(), 1);
      ::setenv("TERVANE_RV", "127.0.0.1", 1);
      ::setenv("TERVANE_RV_PORT", std::to_string(rv_port).c_str(), 1);
      ::setenv("KORVEX_RV_KA_MS", "100", 1);
      ::setenv("DISPLAY", display.c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execl(TERVANE_HOST_PROGRAM, TERVANE_HOST_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(run / "host.sock"); }));
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  App connect() {
    App a;
    EXPECT_TRUE(eventually([&] {
      auto s = LocalStream::connect(run / "host.sock");
      if (!s) return false;
      a.s = std::move(*s);
      return true;
    }));
    return a;
  }
  std::string log() { return read_file(data / "logs" / "engine.log"); }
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

inline bool is_status_with(const json::Value& v, const std::function<bool(const json::Value&)>& p) {
  return text(v, "t") == "status" && p(v);
}

}  // namespace worker_e2e
