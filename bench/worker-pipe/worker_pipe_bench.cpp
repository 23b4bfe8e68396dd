// Reports figures only; never pass or fail.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quil/host/pipe_server.h"
#include "quil/host/worker_log.h"
#include "quil/platform/local_socket.h"
#include "quil/platform/places.h"

namespace {

using namespace quil;
using Clock = std::chrono::steady_clock;

std::string read_line(const local::LocalStream& s, std::string& pending) {
  for (;;) {
    if (size_t lf = pending.find('\n'); lf != std::string::npos) {
      std::string l = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return l;
    }
    char buf[8192];
    auto n = s.read_some(buf, sizeof buf);
    if (!n || *n == 0) return {};
    pending.append(buf, *n);
  }
}

void write_all(const local::LocalStream& s, const std::string& b) {
  size_t done = 0;
  while (done < b.size()) {
    auto n = s.write_some(b.data() + done, b.size() - done);
    if (!n || *n == 0) return;
    done += *n;
  }
}

struct Figures {
  double p50_us, p99_us;
};

template <class F>
Figures round_trips(int n, F once) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  std::string t = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").native();
  const std::filesystem::path root = ::mkdtemp(t.data());
  ::setenv("QUIL_PROGRAMDATA", (root / "data").c_str(), 1);
  ::setenv("QUIL_RUN_DIR", (root / "run").c_str(), 1);
  ::setenv("QUIL_MACHINE_KEY", (root / "machine.key").c_str(), 1);
  ::setenv("QUIL_CONSOLE_USER_FILE", (root / "console").c_str(), 1);
  std::ofstream(root / "console") << getuid();
  std::filesystem::create_directories(root / "data" / "host");
  ::close(2);  // the worker's log lines would only disturb the figures

  static host::Outbox outbox;
  host::WorkerConfig config;
  config.state_folder = root / "data" / "host";
  config.settings.accept_requests = true;
  host::WorkerState& w = host::worker_state_build(std::move(config), outbox);
  std::thread([] { outbox.writer_run(); }).detach();
  std::thread([&] { host::pipe_serve(w); }).detach();

  std::optional<local::LocalStream> app;
  for (int i = 0; i < 500 && !app; ++i) {
    if (auto s = local::LocalStream::connect(places::host_pipe())) app = std::move(*s);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!app) {
    std::printf("the worker's pipe did not come up\n");
    return 1;
  }
  const std::string hello = "{\"t\":\"hello\"}\n";
  std::string pending;
  write_all(*app, hello);
  const std::string status = read_line(*app, pending) + "\n";

  // Yardstick: a raw echo over a Unix socket answering the same request with the same bytes.
  auto pair = local::LocalStream::pair();
  local::LocalStream echo_app = std::move(pair->first), echo_server = std::move(pair->second);
  std::thread echo([&] {
    std::string p;
    while (!read_line(echo_server, p).empty()) write_all(echo_server, status);
  });
  std::string echo_pending;
  const int n = 20000;
  Figures raw = round_trips(n, [&] {
    write_all(echo_app, hello);
    read_line(echo_app, echo_pending);
  });
  Figures worker = round_trips(n, [&] {
    write_all(*app, hello);
    read_line(*app, pending);
  });
  echo_app.shutdown();
  echo.join();
  std::printf("hello->status round trip, %d each (status line %zu bytes)\n", n, status.size());
  std::printf("  raw unix-socket echo   p50 %8.1f us  p99 %8.1f us\n", raw.p50_us, raw.p99_us);
  std::printf("  worker pipe            p50 %8.1f us  p99 %8.1f us   ratio p50 %.2fx (goal <= 10x)\n",
              worker.p50_us, worker.p99_us, worker.p50_us / raw.p50_us);

  // An app that reads nothing: the outbox keeps at most its 256 lines.
  const long before = rss_kib();
  for (int i = 0; i < 100000; ++i) host::bridge_send_status(w);
  const long after = rss_kib();
  std::printf("100,000 events to an app that reads none: RSS growth %ld KiB (goal <= 2048 KiB)\n", after - before);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::fflush(stdout);
  std::_Exit(0);
}
