#pragma once
// Two transfer engines back to back with a pump thread, and a holder whose link pulls from the
// viewer's engine: the paste target's side of a promise, for the clipboard tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clip_files.h"
#include "fx_harness.h"

namespace cliptest {

using namespace fxtest;
using namespace kvx::clip;

class Paste : public ::testing::Test, public ClipLink {
protected:
  Side host{true};
  Side viewer;
  std::atomic<bool> running{true};
  std::thread pump;
  TempDir dir;
  std::atomic<int> opened{0};
  std::vector<std::string> sent;
  ClipHolder* holder = nullptr;

  int open_stream(uint32_t offer, uint32_t item, uint64_t start) override {
    ++opened;
    return kvx::fx_open_stream(viewer.fx, offer, item, start);
  }
  int64_t read(int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) override {
    return kvx::fx_read(viewer.fx, stream, buffer, length, timeout_ms);
  }
  int close_stream(int32_t stream) override { return kvx::fx_close_stream(viewer.fx, stream); }
  uint64_t session_id() override { return 1; }
  int send_control_to(uint64_t, const char* name, const char* value) override {
    sent.push_back(std::string(name) + " " + value);
    return 0;
  }

  void SetUp() override {
    kvx::fx_link(host.fx, true);
    kvx::fx_link(viewer.fx, true);
    holder = clip_holder_new(this);
    pump = std::thread([this] {
      while (running) {
        const uint64_t now = clock_now_us();
        kvx::fx_pace(host.fx, 2000, now);
        kvx::fx_pace(viewer.fx, 2000, now);
        for (const Record& r : host.take()) deliver(viewer.fx, r.kind, r.body.data(), r.body.size(), now, 100);
        for (const Record& r : viewer.take()) deliver(host.fx, r.kind, r.body.data(), r.body.size(), now, 100);
        drain(host.fx, viewer.fx, now);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  void TearDown() override {
    clip_holder_clear(holder);
    clip_holder_wait_idle(holder);
    clip_holder_release(holder);
    running = false;
    pump.join();
  }

  // The host offers the specs; the viewer registers the announcement, whose parsed form is kept.
  std::vector<uint8_t> blob;
  TransferOffer parsed{};
  std::vector<TransferOfferItem> items = std::vector<TransferOfferItem>(64);
  std::vector<char> names;
  const TransferOffer& offer(std::vector<TransferItemSpec> specs) {
    const uint32_t n = kvx::fx_set_local_items(host.fx, specs.data(), static_cast<int32_t>(specs.size()), 0);
    EXPECT_NE(n, 0u);
    blob.resize(64 * 1024);
    blob.resize(kvx::fx_build_offer(host.fx, n, 1, "", 0, 0, blob.data(), blob.size()));
    names.resize(blob.size() + 8208);
    EXPECT_EQ(kvx::fx_parse_offer(blob.data(), blob.size(), &parsed, items.data(), 64, names.data(), names.size()), 0);
    EXPECT_EQ(kvx::fx_add_peer_offer(viewer.fx, &parsed), 1);
    return parsed;
  }
  static TransferItemSpec path_spec(uint32_t kind, const std::string& path) {
    TransferItemSpec s{};
    s.kind = kind;
    s.path = strdup(path.c_str());
    s.arg = const_cast<char*>(s.path);
    s.release = [](void* p) { std::free(p); };
    return s;
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
};

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

}  // namespace cliptest
