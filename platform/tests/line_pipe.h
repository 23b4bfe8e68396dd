#pragma once
// One end of a pipe that carries one message a line (the host pipe between the app and the worker,
// a socket pair standing in for it): lines out, lines in, waited for in real time.
//
//   quil::testing::LinePipe app{std::move(stream), {}};
//   app.send(R"({"t":"hello"})");
//   auto reply = app.line(std::chrono::seconds(2));   // none: closed, or nothing came in time
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "eventually.h"
#include "quil/platform/local_socket.h"

namespace quil::testing {

struct LinePipe {
  local::LocalStream s;
  std::string pending;  // read past the last line handed out

  void send(std::string_view line) {
    std::string b(line);
    b.push_back('\n');
    size_t done = 0;
    while (done < b.size()) {
      auto n = s.write_some(b.data() + done, b.size() - done);
      if (!n || *n == 0) return;
      done += *n;
    }
  }
  // The next line; none when the other end closed the pipe or `limit` (stretched by QUIL_TEST_SLOW)
  // passed.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + slow(limit);
    for (;;) {
      if (size_t lf = pending.find('\n'); lf != std::string::npos) {
        std::string l = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{s.native_handle(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[65536];
      auto n = s.read_some(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      pending.append(buf, *n);
    }
  }
  std::optional<std::string> line(int limit_ms) { return line(std::chrono::milliseconds(limit_ms)); }
};

}  // namespace quil::testing
