// Reports figures only; never pass or fail. The command thread waits for the hash: the round trip
// is one argon2id plus the confirmations, the sealed write and the status; the yardstick is one
// bare argon2id at the engine's cost, measured in the same run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"
#include "quil/platform/local_socket.h"

namespace {

using namespace quil;
using namespace quil::host;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::string t = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").native();
  const std::filesystem::path root = ::mkdtemp(t.data());
  ::setenv("QUIL_PROGRAMDATA", root.c_str(), 1);
  ::setenv("QUIL_MACHINE_KEY", (root / "machine.key").c_str(), 1);
  main_log_tap([](const std::string&) {});
  ::dup2(::open("/dev/null", O_WRONLY), 2);  // the engine printer's lines are not figures

  auto pair = local::LocalStream::pair();
  local::LocalStream server = std::move(pair->first), app = std::move(pair->second);
  static Outbox outbox;
  WorkerConfig c;
  c.state_folder = root / "host";
  std::filesystem::create_directories(c.state_folder);
  c.rendezvous = {"127.0.0.1", 9};  // nobody answers: the engine runs without registering
  c.computer_name = "bench";
  c.app_version = "bench";
  c.activated = true;
  WorkerState& w = worker_state_build(std::move(c), outbox);
  const uint64_t gen = outbox.attach(&server);
  std::thread writer([] { outbox.writer_run(); });
  if (auto started = bridge_engine_start(w); !started) {
    std::printf("worker-password: the engine did not start (%s)\n", started.error().c_str());
    return 0;
  }

  std::string pending;
  auto wait_result = [&] {
    char buf[65536];
    for (;;) {
      if (size_t at = pending.find("\"password_result\""); at != std::string::npos) {
        size_t lf = pending.find('\n', at);
        if (lf != std::string::npos) {
          pending.erase(0, lf + 1);
          return;
        }
      }
      auto n = app.read_some(buf, sizeof buf);
      if (!n || *n == 0) return;
      pending.append(buf, *n);
    }
  };

  const int rounds = 15;
  std::vector<double> command_ms, bare_ms;
  for (int i = 0; i < rounds; ++i) {
    const std::string line = R"({"t":"set_unattended","command_id":"b)" + std::to_string(i) +
                             R"(","connection_generation":1,"password":"bench password number )" + std::to_string(i) +
                             R"("})";
    auto t0 = Clock::now();
    bridge_handle_command(w, line, gen, true);
    wait_result();
    command_ms.push_back(ms_since(t0));

    uint8_t out[32], salt[crypto_pwhash_SALTBYTES] = {1};
    const std::string pw = "bench password number " + std::to_string(i);
    t0 = Clock::now();
    if (crypto_pwhash(out, sizeof out, pw.data(), pw.size(), salt, 2, 32u * 1024 * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
      return 1;
    bare_ms.push_back(ms_since(t0));
  }
  const double cmd = median(command_ms), bare = median(bare_ms);
  std::printf("worker-password: set_unattended round trip median %.1f ms; bare argon2id (2 passes, 32 MiB) "
              "median %.1f ms; ratio %.2f (goal <= 1.3)\n",
              cmd, bare, cmd / bare);
  (void)bridge_engine_stop(w, false);
  outbox.close();
  writer.join();
  std::filesystem::remove_all(root);
  return 0;
}
