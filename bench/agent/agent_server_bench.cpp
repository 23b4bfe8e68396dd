// Reports only. list_computers calls through the bridge's own pipe code (bridge_open_pipe, the
// line reader and writer of quilmar-cli) to the agent server, all gates passed (agents on, the
// client approved), and the same calls to the scripted desktop stand-in as the yardstick, the two
// taking turns through the run.
//
//   agent_server_bench [calls=2000] [connections=16]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quil/agent/server.h"
#include "quil/bridge/connect.h"
#include "quil/bridge/transport.h"
#include "quil/records/agent/pipe.h"
#include "standin.h"
#include "temp_dir.h"

using namespace quil;
using Clock = std::chrono::steady_clock;

namespace {

struct Ui final : agent::AgentUiEvents {
  agent::AgentService* service = nullptr;
  void approve_request(const std::string& id, const std::string&, const std::string&, const std::string&) override {
    service->answer_approval(id, agent::Answer::always);
  }
  void status_changed() override {}
  void open_request(uint64_t, const std::string&, const std::string&) override {}
  void session_state(const std::string&, const std::optional<std::string>&, const std::string&) override {}
  void close_tab(const std::string&) override {}
};

struct Run {
  std::vector<double> us;
  size_t answered = 0, wrong = 0;
};

// `calls` calls one after another on one connection.
void calls_on_one(const std::string& sock, size_t calls, Run& run) {
  auto pipe = bridge::bridge_open_pipe(sock, false);
  if (!pipe) return;
  bridge::PipeLineReader reader(*pipe);
  (void)reader.next_line();  // Hello
  for (size_t i = 0; i < calls; ++i) {
    agent::CallLine call{i + 1, "list_computers", json::Object{}, {"bench", "1", std::nullopt}, std::nullopt};
    const auto t0 = Clock::now();
    if (!bridge::agent_pipe_write_line(*pipe, json::to_text(call))) return;
    auto line = reader.next_line();
    if (!line || !*line) return;
    run.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    auto reply = agent::reply_line_read(**line);
    auto* result = reply ? std::get_if<agent::ResultLine>(&*reply) : nullptr;
    if (result && result->id == i + 1)
      ++run.answered;
    else
      ++run.wrong;
  }
}

Run measure(const std::string& sock, size_t calls, size_t connections) {
  if (connections <= 1) {
    Run r;
    calls_on_one(sock, calls, r);
    return r;
  }
  std::vector<Run> runs(connections);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < connections; ++c)
    threads.emplace_back([&, c] { calls_on_one(sock, calls / connections, runs[c]); });
  for (auto& t : threads) t.join();
  Run all;
  for (auto& r : runs) {
    all.us.insert(all.us.end(), r.us.begin(), r.us.end());
    all.answered += r.answered;
    all.wrong += r.wrong;
  }
  return all;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* what, const Run& r, size_t expected) {
  std::printf("%-34s calls %5zu  answered %5zu  wrong %zu  p50 %8.1f us  p99 %8.1f us%s\n", what, expected,
              r.answered, r.wrong, pct(r.us, 0.5), pct(r.us, 0.99),
              r.answered == expected && r.wrong == 0 ? "" : "  (NOT every call answered once)");
}

void append(Run& to, const Run& from) {
  to.us.insert(to.us.end(), from.us.begin(), from.us.end());
  to.answered += from.answered;
  to.wrong += from.wrong;
}

// The two sides in turns of a tenth of the calls each, so a slow spell of the machine falls on both
// alike instead of on whichever side ran then.
void compare(const char* how, const std::string& server, const std::string& standin, size_t calls,
             size_t connections) {
  constexpr size_t kTurns = 10;
  Run ours, theirs;
  const size_t per_turn = calls / kTurns / connections * connections;
  for (size_t t = 0; t < kTurns; ++t) {
    append(ours, measure(server, per_turn, connections));
    append(theirs, measure(standin, per_turn, connections));
  }
  const std::string a = std::string("agent server, ") + how, b = std::string("stand-in, ") + how;
  report(a.c_str(), ours, per_turn * kTurns);
  report(b.c_str(), theirs, per_turn * kTurns);
  std::printf("%-34s p50 %.2f  p99 %.2f (goal: p50 <= 1.5)\n", "  ratio to the stand-in",
              pct(ours.us, 0.5) / pct(theirs.us, 0.5), pct(ours.us, 0.99) / pct(theirs.us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t connections = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
  quil::testing::TempDir dir;

  auto ui = std::make_shared<Ui>();
  agent::McpState state;
  state.pipe_path = dir.path / "run" / "agent.sock";
  agent::ServiceConfig config;
  config.agent_dir = dir.path / "mcp";
  config.log_dir = dir.path / "logs";
  config.home = dir.path;
  config.version = std::string(bridge::kBridgeVersion);
  config.ui = ui;
  auto service = std::make_shared<agent::AgentService>(config);
  ui->service = service.get();
  state.set_service(service);
  service->set_enabled(true);
  service->set_catalog({{"c1", "Office", "Windows"}, {"c2", "Lab", "Linux"}});
  service->set_access("c2", true);
  agent::pipe_server_start(state);

  bridge::testing::StandinOptions opt;
  opt.socket = dir.path / "standin.sock";
  bridge::testing::DesktopStandin standin(opt);

  const std::string server_sock = state.pipe_path.string(), standin_sock = opt.socket.string();
  compare("one after another", server_sock, standin_sock, calls, 1);
  compare("connections at once", server_sock, standin_sock, calls, connections);
  agent::pipe_server_stop(state);
  agent::server_tasks_wait_idle();
  return 0;
}
