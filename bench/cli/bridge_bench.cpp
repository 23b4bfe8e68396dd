// Reports only. The --mcp loop runs in-process on pipes in the place of standard input and output,
// the desktop stand-in on a Unix-domain socket; each call is a tools/call request whose answer comes
// back through the pipe line, the reader thread and the routing table.
//
//   bridge_bench [calls=2000] [in_flight=16]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quil/base/json.h"
#include "quil/bridge/mcp_loop.h"
#include "standin.h"

using namespace quil;
using namespace quil::bridge;
using Clock = std::chrono::steady_clock;

namespace {

class Lines {
public:
  explicit Lines(int fd) : fd_(fd) {}
  std::string next() {
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scan_ = 0;
        return l;
      }
      scan_ = buf_.size();
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

private:
  int fd_;
  std::string buf_;
  size_t scan_ = 0;
};

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string request(uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"act","arguments":{"session":"s1","actions":[{"action":"screenshot"}]}}})"
         "\n";
}

struct Figures {
  double p50_us = 0, p99_us = 0, total_ms = 0;
  size_t answered_once = 0, missing = 0, extra = 0;
};

// Runs `calls` calls with at most `in_flight` waiting at a time; ids start at `first_id`.
Figures run(int in, Lines& out, uint64_t first_id, size_t calls, size_t in_flight) {
  std::map<uint64_t, Clock::time_point> sent;
  std::map<uint64_t, int> answers;
  std::vector<double> latencies;
  latencies.reserve(calls);
  uint64_t next = first_id;
  const uint64_t end = first_id + calls;
  const auto start = Clock::now();
  size_t waiting = 0;
  while (next < end || waiting > 0) {
    while (next < end && waiting < in_flight) {
      sent[next] = Clock::now();
      write_all(in, request(next));
      ++next;
      ++waiting;
    }
    std::string line = out.next();
    if (line.empty()) break;
    auto msg = json::parse(line);
    if (!msg || !msg->find("id") || !msg->find("id")->is_u64()) continue;
    uint64_t id = msg->find("id")->as_u64();
    if (++answers[id] == 1 && sent.count(id)) {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
      --waiting;
    }
  }
  Figures f;
  f.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.p50_us = latencies[latencies.size() / 2];
    f.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  for (uint64_t id = first_id; id < end; ++id) {
    int n = answers.count(id) ? answers[id] : 0;
    if (n == 1) ++f.answered_once;
    if (n == 0) ++f.missing;
    if (n > 1) f.extra += static_cast<size_t>(n - 1);
  }
  for (auto& [id, n] : answers)
    if (id < first_id || id >= end) f.extra += static_cast<size_t>(n);
  return f;
}

void report(const char* what, size_t calls, const Figures& f) {
  std::printf("%-28s calls %zu  p50 %7.1f us  p99 %7.1f us  total %7.1f ms  answered once %zu  missing %zu  extra %zu\n",
              what, calls, f.p50_us, f.p99_us, f.total_ms, f.answered_once, f.missing, f.extra);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t in_flight = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;

  std::string tmpl = (std::filesystem::temp_directory_path() / "quil-bridge-bench-XXXXXX").native();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto desktop = std::make_unique<testing::DesktopStandin>(testing::StandinOptions{dir / "agent.sock"});
  if (!desktop->ok()) {
    std::fprintf(stderr, "%s\n", desktop->error().c_str());
    return 1;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return 1;
  BridgeSettings settings;
  settings.pipe_name = (dir / "agent.sock").native();
  settings.marker_path = dir / "marker";
  settings.default_pipe = false;
  settings.launch = [] { return false; };
  std::thread loop([&] { mcp_run(settings, BridgeIo{in[0], out[1], 2}); });

  Lines lines(out[0]);
  write_all(in[1], R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n");
  lines.next();
  // The first call makes the connection; it is not counted.
  write_all(in[1], request(1000000));
  lines.next();

  Figures seq = run(in[1], lines, 1, calls, 1);
  Figures con = run(in[1], lines, 100000, calls, in_flight);
  report("sequential", calls, seq);
  report(("concurrent (" + std::to_string(in_flight) + " in flight)").c_str(), calls, con);

  ::close(in[1]);
  loop.join();
  desktop.reset();
  std::filesystem::remove_all(dir);
  const bool ok = seq.answered_once == calls && con.answered_once == calls && seq.extra + con.extra == 0;
  std::printf("every call answered exactly once: %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
