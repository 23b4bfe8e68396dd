#pragma once
// What a view object tells its front end, kept for the view's tests, and a bounded wait for a
// condition that the view's threads make true.
#include <cstdlib>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "korvex/viewer.h"

namespace quil::testing {

// The view's events (kind, payload) and session changes, as its callbacks deliver them.
struct ViewEvents {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> list;
  std::vector<int> sessions;
  // Points the view's event and session callbacks at this record.
  void listen(ViewerConfig& cfg) {
    cfg.user = this;
    cfg.on_event = [](void* u, const char* kind, const char* payload) {
      auto* e = static_cast<ViewEvents*>(u);
      std::lock_guard<std::mutex> l(e->m);
      e->list.emplace_back(kind, payload);
    };
    cfg.on_session = [](void* u, int32_t up) {
      auto* e = static_cast<ViewEvents*>(u);
      std::lock_guard<std::mutex> l(e->m);
      e->sessions.push_back(up);
    };
  }
  int count(const std::string& kind) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& e : list) n += e.first == kind;
    return n;
  }
  // The payload of the last event of `kind`; "" when none came.
  std::string last(const std::string& kind) {
    std::lock_guard<std::mutex> l(m);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (it->first == kind) return it->second;
    return "";
  }
};

// A view named "viewer" whose events go to `ev`, its data in a new folder under /tmp; null when it
// cannot start.
inline ViewerEngine* start_view(ViewEvents& ev) {
  char tmpl[] = "/tmp/kvx-view-XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  ViewerConfig cfg{};
  cfg.data_dir = tmpl;  // the view keeps its own copy
  cfg.own_name = "viewer";
  ev.listen(cfg);
  return view_start(&cfg);
}

// Polls `pred` until it holds or `ms` (stretched by QUIL_TEST_SLOW) pass; its last answer.
template <class P>
bool wait_for(int ms, P pred, quil::testing::WaitPlace where = quil::testing::WaitPlace::current()) {
  return eventually(std::move(pred), ms, where);
}

}  // namespace quil::testing
