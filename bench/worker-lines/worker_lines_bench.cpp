// Reading cost of the host pipe's lines. Prints, for the same 100,000 mixed lines in one run:
//   generic    base's generic parse of every line (the yardstick)
//   one parse  each line parsed once, offered to the assistance reader, then to the command parser
//   per line   the pipe server's way: assistance_wire_parse_command, then bridge_parse_command on
//              every line that is no operation (two parses for a command line)
// and the ratio of each to the yardstick. Best of several interleaved rounds; reports only, never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quil/records/host/assistance_wire.h"
#include "quil/host/commands.h"

using namespace quil::host;

namespace {

std::string numbers(size_t n, unsigned seed) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((seed + i * 37) % 256);
  return s + "]";
}

std::string hex64(unsigned seed) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < 64; ++i) s += d[(seed * 7 + i * 13) % 16];
  return s;
}

std::string lease(unsigned i) {
  return R"({"worker_boot":"0123456789abcdef0123456789abcdef","lease_id":"c-)" + std::to_string(i % 97) +
         R"(","authority_nonce":)" + numbers(32, i) + R"(,"pipe_generation":3,"client_pid":4242,"console_session":1,)"
         R"("host_key":)" + numbers(32, i + 1) + R"(,"name":"DESKTOP-7Q","platform":"windows"})";
}

std::vector<std::string> mixed_lines(size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (unsigned i = 0; out.size() < count; ++i) {
    const std::string reply = R"("command_id":"cmd-)" + std::to_string(i) + R"(","connection_generation":7)";
    switch (i % 12) {
      case 0: out.push_back(R"({"t":"assistance_heartbeat","lease":)" + lease(i) + R"(,"indicator_hwnd":132456})"); break;
      case 1: out.push_back(R"({"t":"answer","req":"win-0123456789abcdef-)" + std::to_string(i) +
                            R"(","accept":true,"perms":["input","clipboard","files"],"remember":true,"viewer_name":"Ann",)" +
                            reply + "}");
        break;
      case 2: out.push_back(R"({"t":"set_accept","on":true})"); break;
      case 3: out.push_back(R"({"t":"hello","request_shown_v1":true})"); break;
      case 4: out.push_back(R"({"t":"request_shown",)" + reply + R"(,"req":"win-ab-)" + std::to_string(i) +
                            R"(","worker_generation":"0123456789abcdef0123456789abcdef","received_us":)" +
                            std::to_string(1000000 + i) + "}");
        break;
      case 5: out.push_back(R"({"t":"set_device_grant",)" + reply + R"(,"expected_account":"acct_42","id":"g-)" +
                            hex64(i) + R"(","revision":3,"enabled":true,"perms":["view","input"]})");
        break;
      case 6: out.push_back(R"({"t":"assistance_end",)" + reply + R"(,"lease":)" + lease(i) + "}"); break;
      case 7: out.push_back(R"({"t":"set_blocked","keys":[")" + hex64(i) + R"(",")" + hex64(i + 1) + R"("]})"); break;
      case 8: out.push_back(R"({"t":"owner_binding",)" + reply + R"(,"account_id":"acct_42","access_floors":{")" +
                            hex64(i) + R"(":12}})");
        break;
      case 9: out.push_back(R"({"t":"set_ticket_keys","keys":[[)" + numbers(8, i) + "," + numbers(32, i) + "],[" +
                            numbers(8, i + 1) + "," + numbers(32, i) + "]]}");
        break;
      case 10: out.push_back(R"({"t":"end_session_if_current","instance":"0123456789abcdef","epoch":")" +
                             std::to_string(i) + R"("})");
        break;
      case 11: out.push_back(R"({"t":"assistance_probe",)" + reply + "}"); break;
    }
  }
  return out;
}

template <typename F>
double ms_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::vector<std::string> lines = mixed_lines(100000);
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  constexpr int kRounds = 7;

  size_t sink = 0, ops = 0, commands = 0;
  auto generic_pass = [&] {
    for (const auto& l : lines) sink += worker_json_parse_value(l).has_value();
  };
  auto one_parse_pass = [&] {
    ops = commands = 0;
    for (const auto& l : lines) {
      auto v = worker_json_parse_value(l);
      if (!v) continue;
      if (assistance_wire_parse_value(*v)) {
        ++ops;
        continue;
      }
      commands += !std::holds_alternative<cmd::Unparsable>(bridge_parse_command_value(std::move(*v)));
    }
  };
  auto per_line_pass = [&] {
    for (const auto& l : lines) {
      if (assistance_wire_parse_command(l)) continue;
      sink += bridge_parse_command(l).index();
    }
  };
  // The three passes take turns, so a busy moment on a shared machine hits all of them alike.
  double generic = 1e300, one_parse = 1e300, per_line = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    generic = std::min(generic, ms_of(generic_pass));
    one_parse = std::min(one_parse, ms_of(one_parse_pass));
    per_line = std::min(per_line, ms_of(per_line_pass));
  }

  std::printf("worker-lines: %zu lines, %.1f MiB; %zu operations, %zu commands, %zu refused\n", lines.size(),
              bytes / 1048576.0, ops, commands, lines.size() - ops - commands);
  std::printf("  generic parse (yardstick)   %8.1f ms  %6.0f MiB/s\n", generic, bytes / 1048576.0 / (generic / 1e3));
  std::printf("  readers, one parse          %8.1f ms  ratio %.2fx (goal <= 1.5x)\n", one_parse, one_parse / generic);
  std::printf("  readers, parse per reader   %8.1f ms  ratio %.2fx\n", per_line, per_line / generic);
  return sink == 42 ? 1 : 0;
}
