// Cost of the worker's status lines on the desktop's side. Prints, for the same 100,000 status lines
// in one run:
//   parse      base's JSON parse of every line (the yardstick)
//   dispatch   service_dispatch of every line: the parse, the kept snapshot, the host status built
//              and written for "engine-host" (events go nowhere)
// and the ratio of the second to the first (goal: at most 2). Best of several interleaved rounds;
// reports only, never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "quil/desktop/engine/service_link.h"

using namespace quil;
using namespace quil::desktop;
using quil::bench::ms_of;

namespace {

std::string status_line(unsigned i) {
  const bool session = i % 3 == 0;
  return R"({"accept_requests":true,"activated":true,"address":")" + std::to_string(100000000 + i % 899999999) +
         R"(","address_mode":"fixed","address_rotates_at":null,"allow_agents":true,"assistance_id":null,)"
         R"("capabilities":{"access_facts_v1":true,"answer_result_v1":true,"assistance_v1":false,)"
         R"("device_grants_v1":true,"owner_binding_v1":true,"password_result_v1":true,"pending_capacity":4,)"
         R"("queue_v1":true,"request_shown_v1":true},"host_key":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
         R"("online":true,"pending_requests":[],"permanent_id":"987654321",)"
         R"("returning":[{"device":"Laptop","id":"p-)" + std::to_string(i % 50) +
         R"(","name":"Ann","since":"2026-01-02T03:04:05Z"}],"session":)" +
         (session ? R"({"viewer_name":"Ann","viewer_device":"Laptop","since":"2026-12-15T10:00:00Z",)"
                    R"("perms":["view","input"],"agent":false,"agent_name":"","epoch":")" + std::to_string(i) +
                        R"(","instance":"0123456789abcdef"})"
                  : std::string("null")) +
         R"(,"t":"status","temporary":false,"unattended":true,"worker_generation":"0123456789abcdef0123456789abcdef"})";
}

}  // namespace

int main() {
  std::vector<std::string> lines;
  lines.reserve(100000);
  size_t bytes = 0;
  for (unsigned i = 0; i < 100000; ++i) {
    lines.push_back(status_line(i));
    bytes += lines.back().size();
  }
  LinkOptions o;
  o.pipe = "/nonexistent/host.sock";
  o.log = [](std::string_view) {};
  ServiceLink& link = ServiceLink::create(std::move(o), LinkPurpose::hosting);

  size_t sink = 0;
  auto parse_pass = [&] {
    for (const auto& l : lines) sink += json::parse(l).has_value();
  };
  auto message_pass = [&] {
    for (const auto& l : lines) sink += service_parse_message(l).index();
  };
  auto status_pass = [&] {
    const auto snapshot = link.status_snapshot();
    for (int i = 0; i < 100000; ++i) sink += link_host_status_text(snapshot ? &*snapshot : nullptr, std::nullopt).size();
  };
  auto dispatch_pass = [&] {
    for (const auto& l : lines) link.dispatch(l, 1);
  };
  constexpr int kRounds = 7;
  double parse = 1e300, dispatch = 1e300, message = 1e300, status = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    parse = std::min(parse, ms_of(parse_pass));
    message = std::min(message, ms_of(message_pass));
    status = std::min(status, ms_of(status_pass));
    dispatch = std::min(dispatch, ms_of(dispatch_pass));
  }
  const bool kept = link.status_snapshot().has_value();
  std::printf("desktop link: %zu status lines, %.1f MB, best of %d rounds\n", lines.size(), bytes / 1e6, kRounds);
  std::printf("  parse (yardstick)  %8.1f ms  %6.2f us/line\n", parse, parse * 1000 / lines.size());
  std::printf("  of which: reading the message %.1f ms, the host status built and written %.1f ms\n", message, status);
  std::printf("  service_dispatch   %8.1f ms  %6.2f us/line  %.2fx the parse (goal <= 2x)%s\n", dispatch,
              dispatch * 1000 / lines.size(), dispatch / parse, kept ? "" : "  [no snapshot kept!]");
  return sink == 0 ? 1 : 0;
}
