#pragma once
// The worker's end of one host-pipe connection in the link's tests: lines in and out over a socket pair.
#include <thread>
#include <vector>

#include "eventually.h"
#include "line_pipe.h"
#include "quil/base/json.h"
#include "quil/desktop/engine/service_link.h"

namespace quil::desktop {

// The worker's end of one connection.
struct WorkerEnd : quil::testing::LinePipe {
  json::Value next() {
    auto l = line();
    if (!l) return json::Value();
    auto v = json::parse(*l);
    return v ? *v : json::Value();
  }
};

// A new connection of `link` over a socket pair, served on a thread added to `serving`; `worker`
// becomes its other end (the one before is shut). False when the link did not take it up.
inline bool serve_pair(ServiceLink& link, WorkerEnd& worker, std::vector<std::thread>& serving) {
  const auto before = link.current_generation();
  worker.s.shutdown();
  auto pair = local::LocalStream::pair();
  if (!pair) return false;
  worker = WorkerEnd{std::move(pair->second), {}};
  serving.emplace_back([&link, s = std::move(pair->first)]() mutable { link.serve_connection(std::move(s)); });
  return quil::testing::eventually(
      [&] { return link.current_generation().has_value() && link.current_generation() != before; });
}

}  // namespace quil::desktop
