#pragma once
// Two transfer engines wired back to back without a network: records one side hands to
// send_record, and the records the other side cuts with fx_next_record, are handed over by pump().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fx.h"
#include "reader.h"

namespace fxtest {

struct Record {
  uint8_t kind;
  std::vector<uint8_t> body;
};

struct Side {
  kvx::FxEngine* fx = nullptr;
  std::vector<Record> sent;  // send_record's output (lock of the engine held while appended)
  std::mutex m;
  std::atomic<int> wakes{0};
  // The act-as-user hook answers io_answer and notes each call. Both live in the Side, which the
  // engine's worker never outlives: a request that arrives late (asked again while the answer was
  // on its way) starts a new spell after the reading test is done with it.
  std::atomic<int> io_answer{0};
  // Under m: the offering side's progress reports (from the thread that paces) and the hook's calls.
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> progress;
  std::vector<int> io_log;

  explicit Side(bool with_io = false) {
    kvx::FxCallbacks cb;
    cb.user = this;
    cb.send_record = [](void* u, uint8_t kind, const uint8_t* body, size_t len) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> g(s->m);
      s->sent.push_back({kind, std::vector<uint8_t>(body, body + len)});
    };
    cb.wake = [](void* u) { static_cast<Side*>(u)->wakes++; };
    cb.sent_progress = [](void* u, uint32_t offer, uint64_t sent, uint64_t total) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> g(s->m);
      s->progress.emplace_back(offer, sent, total);
    };
    fx = kvx::fx_create(cb, this, with_io ? [](void* u, int on) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> g(s->m);
      s->io_log.push_back(on);
      return s->io_answer.load();
    } : kvx::FxIoAccess{});
  }
  ~Side() { kvx::fx_destroy(fx); }

  // What the act-as-user hook was called with so far, in order.
  std::vector<int> io_seen() {
    std::lock_guard<std::mutex> g(m);
    return io_log;
  }
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> progress_seen() {
    std::lock_guard<std::mutex> g(m);
    return progress;
  }

  std::vector<Record> take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<Record> out;
    out.swap(sent);
    return out;
  }
};

inline void deliver(kvx::FxEngine* to, uint8_t kind, const uint8_t* body, size_t len, uint64_t now,
                    int64_t delay = -1) {
  kvx::Reader r(body, len);
  kvx::fx_on_record(to, kind, r, delay, now);
}

// Cuts every queued record of `from` (room 1165) and hands it to `to`; returns how many.
inline int drain(kvx::FxEngine* from, kvx::FxEngine* to, uint64_t now, const std::function<bool()>& drop = {}) {
  uint8_t room[1165];
  int n = 0;
  while (size_t len = kvx::fx_next_record(from, room, sizeof room)) {
    ++n;
    if (drop && drop()) continue;
    deliver(to, room[0], room + 3, len - 3, now);
  }
  return n;
}

inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Waits (bounded) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// A fresh folder under the build's temporary directory, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/fxtestXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace fxtest
