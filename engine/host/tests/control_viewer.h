#pragma once
// A viewer endpoint for the host object's tests: it keeps the control messages the host sends, and a
// test waits for them. A test that wants more (pictures, blobs) derives and hands its callbacks to
// open_viewer(); their `user` is the viewer.
//
//   ControlViewer v;
//   ASSERT_TRUE(v.open_viewer());
//   kvxtest::join_borrowed(v, host_endpoint(host));
//   EXPECT_TRUE(v.wait_for("mouse", "free"));
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "direct_session.h"

namespace kvxtest {

struct ControlViewer : DirectEndpoint {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;

  // The endpoint goes before the members its callbacks use.
  ~ControlViewer() { close(); }

  // `cfg` brings any further callbacks; the role, name, user and control callback are the viewer's.
  bool open_viewer(EndpointConfig cfg = {}) {
    cfg.role = 2;
    cfg.node_name = "viewer";
    cfg.user = this;
    cfg.on_control = [](void* u, const char* n, const char* v) {
      auto* s = static_cast<ControlViewer*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->got.emplace_back(n, v);
      s->cv.notify_all();
    };
    return open(cfg).empty();
  }
  // Whether the message `name` with exactly `value` came within `ms`.
  bool wait_for(const std::string& name, const std::string& value, int ms = 3000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto& g : got)
        if (g.first == name && g.second == value) return true;
      return false;
    });
  }
  // The value of the first message `name` whose value starts with `prefix`, within `ms`; "" if none.
  std::string wait_prefix(const std::string& name, const std::string& prefix, int ms = 5000) {
    std::unique_lock<std::mutex> l(m);
    std::string found;
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto& g : got)
        if (g.first == name && g.second.rfind(prefix, 0) == 0) return found = g.second, true;
      return false;
    });
    return found;
  }
  int count(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& g : got) n += g.first == name && g.second == value;
    return n;
  }
};

}  // namespace kvxtest
