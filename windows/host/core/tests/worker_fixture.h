#pragma once
// A worker's folders in a temporary place, and the lines it logs.
#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "quil/base/json.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"
#include "quil/platform/local_socket.h"
#include "temp_dir.h"

namespace quil::host::testing {

using quil::testing::TempDir;

// Points the machine-wide folder and the machine key at a temporary folder and records log lines.
struct WorkerFolders {
  TempDir root;
  std::filesystem::path state;
  std::mutex m;
  std::vector<std::string> lines;
  WorkerFolders() {
    ::setenv("QUIL_PROGRAMDATA", root.path.c_str(), 1);
    ::setenv("QUIL_MACHINE_KEY", (root.path / "machine.key").c_str(), 1);
    state = root.path / "host";
    std::filesystem::create_directories(state);
    main_log_tap([this](const std::string& l) {
      std::lock_guard g(m);
      lines.push_back(l);
    });
  }
  ~WorkerFolders() { main_log_tap(nullptr); }
  std::vector<std::string> logged() {
    std::lock_guard g(m);
    return lines;
  }
  void clear_log() {
    std::lock_guard g(m);
    lines.clear();
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(state / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) {
    std::ifstream in(state / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Every byte the app's end of a connection holds now, without waiting.
inline std::string bytes_waiting(const local::LocalStream& app) {
  std::string bytes;
  char buf[65536];
  pollfd p{app.native_handle(), POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    auto n = app.read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    bytes.append(buf, *n);
  }
  return bytes;
}

// The status text as it was built before its "returning" and "pending_requests" arrays were written
// straight: both made anew as values, from the pairs and from each queued request's event. The
// status sent must match it byte for byte.
inline std::string status_text_rebuilt(WorkerState& w) {
  json::Value s = bridge_status_event(w);
  std::lock_guard g(w.bridge_lock);
  s.set("returning", bridge_returning_value(w.bridge.pairs));
  json::Array pending;
  for (size_t i = 0; i < w.bridge.pending.size(); ++i) pending.push_back(pending_event(w.bridge, i));
  s.set("pending_requests", std::move(pending));
  return json::compact_text(s);
}

}  // namespace quil::host::testing
