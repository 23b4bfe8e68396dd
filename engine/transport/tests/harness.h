#pragma once
// Test support for the endpoint: an in-memory network I/O, a recorder of callbacks, endpoints made
// without sockets or a thread, and a peer's view of the sealed wire.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "endpoint.h"
#include "net_io.h"
#include "packet.h"
#include "pacing.h"
#include "quil/base/clock.h"
#include "session.h"
#include "wire.h"

namespace kvxtest {

using Bytes = std::vector<uint8_t>;

inline kvx::Addr addr(const char* ip, uint16_t port) {
  kvx::Addr a = *quil::net::parse_ip(ip);
  a.port = port;
  return a;
}

// The endpoint's socket and wake pair in memory. Without `blocking` a wait returns at once, so a test
// runs the network thread's rounds itself.
class FakeIo : public kvx::NetIo {
public:
  struct Datagram {
    kvx::Addr addr;
    Bytes bytes;
  };

  uint16_t local_port() const override { return 40000; }
  bool send_to(const kvx::Addr& to, const uint8_t* d, size_t n) override {
    std::lock_guard<std::mutex> l(m);
    const bool refused = std::find(refuse.begin(), refuse.end(), sends++) != refuse.end();
    if (!refused) sent.push_back({to, Bytes(d, d + n)});
    return accept_sends && !refused;
  }
  void send_batch(const Outgoing* items, size_t count, bool* took) override {
    {
      std::lock_guard<std::mutex> l(m);
      batches.push_back(count);
    }
    NetIo::send_batch(items, count, took);
  }
  bool recv_from(uint8_t* buf, size_t cap, size_t* len, kvx::Addr* from) override {
    std::lock_guard<std::mutex> l(m);
    if (inbound.empty()) return false;
    Datagram d = std::move(inbound.front());
    inbound.pop_front();
    *len = std::min(cap, d.bytes.size());
    std::copy(d.bytes.begin(), d.bytes.begin() + static_cast<long>(*len), buf);
    *from = d.addr;
    return true;
  }
  void wait(uint64_t timeout_us, bool* readable, bool* woken) override {
    std::unique_lock<std::mutex> l(m);
    last_wait_us = timeout_us;
    ++waits;
    if (blocking)
      cv.wait_for(l, std::chrono::microseconds(std::min<uint64_t>(timeout_us, 2000)),
                  [&] { return wake_pending || !inbound.empty(); });
    *readable = !inbound.empty();
    *woken = wake_pending;
  }
  void wake() override {
    std::lock_guard<std::mutex> l(m);
    wake_pending = true;
    ++wakes;
    cv.notify_all();
  }
  void drain() override {
    std::lock_guard<std::mutex> l(m);
    wake_pending = false;
    ++drains;
  }
  void inject(const kvx::Addr& from, Bytes bytes) {
    std::lock_guard<std::mutex> l(m);
    inbound.push_back({from, std::move(bytes)});
    cv.notify_all();
  }
  std::vector<Datagram> take_sent() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(sent, {});
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<Datagram> inbound;
  std::vector<Datagram> sent;
  bool accept_sends = true;
  std::vector<uint64_t> refuse;  // sends (counted from 0) the socket refuses, as with a full buffer
  uint64_t sends = 0;
  std::vector<size_t> batches;  // the size of each send_batch call
  bool blocking = false;
  bool wake_pending = false;
  uint64_t last_wait_us = 0;
  int waits = 0, wakes = 0, drains = 0;
};

// What the app saw through the callbacks.
struct Recorder {
  std::vector<std::pair<uint32_t, std::string>> status;
  std::vector<int> sessions;
  std::vector<std::pair<std::string, std::string>> controls;
  std::vector<std::string> texts;
  struct Sound {
    Bytes data;
    uint32_t seq;
    int64_t capture;
  };
  std::vector<Sound> sounds;
  struct Blob {
    uint32_t kind;
    Bytes data;
  };
  std::vector<Blob> blobs;
  std::vector<InputEvent> inputs;
  std::vector<PadState> pads;

  std::string last_status(uint32_t kind) const {
    for (auto it = status.rbegin(); it != status.rend(); ++it)
      if (it->first == kind) return it->second;
    return "";
  }
  void hook(EndpointConfig& cfg) {
    cfg.user = this;
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      static_cast<Recorder*>(u)->status.emplace_back(kind, text);
    };
    cfg.on_session = [](void* u, int up) { static_cast<Recorder*>(u)->sessions.push_back(up); };
    cfg.on_control = [](void* u, const char* n, const char* v) {
      static_cast<Recorder*>(u)->controls.emplace_back(n, v);
    };
    cfg.on_text = [](void* u, const char* t) { static_cast<Recorder*>(u)->texts.emplace_back(t); };
    cfg.on_sound = [](void* u, const uint8_t* d, uint64_t n, uint32_t seq, int64_t capture) {
      static_cast<Recorder*>(u)->sounds.push_back({Bytes(d, d + n), seq, capture});
    };
    cfg.on_blob = [](void* u, uint32_t kind, const uint8_t* d, uint64_t n) {
      static_cast<Recorder*>(u)->blobs.push_back({kind, Bytes(d, d + n)});
    };
    cfg.on_input = [](void* u, const InputEvent* e) { static_cast<Recorder*>(u)->inputs.push_back(*e); };
    cfg.on_pad = [](void* u, const PadState* p) { static_cast<Recorder*>(u)->pads.push_back(*p); };
  }
};

inline std::string temp_dir() {
  char tmpl[] = "/tmp/kvx-ep-XXXXXX";
  return mkdtemp(tmpl);
}

// An endpoint on a FakeIo with no network thread.
struct TestEndpoint {
  Recorder rec;
  FakeIo* io = nullptr;
  Endpoint* ep = nullptr;
  std::string dir = temp_dir();

  // Every test endpoint runs on the settings of an empty environment unless a test hands in its own,
  // so that a KORVEX_* variable in the shell that runs the tests changes none of them.
  explicit TestEndpoint(uint32_t role, void (*tweak)(EndpointConfig&) = nullptr, bool thread = false,
                        const EngineCallbacks* cbs = nullptr, AdmitFn admit = nullptr, void* admit_user = nullptr,
                        const kvx::EngineSettings& settings = {}) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.data_dir = dir.c_str();
    cfg.node_name = role == 1 ? "host-pc" : "viewer-pc";
    if (role == 2) cfg.rv_host = "127.0.0.1";
    rec.hook(cfg);
    if (tweak) tweak(cfg);
    auto fake = std::make_unique<FakeIo>();
    io = fake.get();
    kvx::EndpointOptions opts;
    opts.io = std::move(fake);
    opts.start_thread = thread;
    opts.settings = settings;
    if (thread) io->blocking = true;
    ep = kvx::ep_create_ex(&cfg, cbs, admit, admit_user, std::move(opts));
  }
  TestEndpoint(uint32_t role, const kvx::EngineSettings& settings, void (*tweak)(EndpointConfig&) = nullptr)
      : TestEndpoint(role, tweak, false, nullptr, nullptr, nullptr, settings) {}
  ~TestEndpoint() { ep_destroy(ep); }
  TestEndpoint(const TestEndpoint&) = delete;
  TestEndpoint& operator=(const TestEndpoint&) = delete;

  kvx::Lock lock() { return kvx::Lock(ep->lock); }
};

// Traffic keys for one session, from the viewer's and the host's side.
struct Keys {
  kvx::AeadContext v2h{}, h2v{};
  uint8_t loss[32]{};
  Keys() {
    kvx::random_bytes(&v2h, sizeof v2h);
    kvx::random_bytes(&h2v, sizeof h2v);
    kvx::random_bytes(loss, sizeof loss);
  }
};

// Brings the endpoint's session up as the handshake would: connection id, peer, keys, sess_up.
inline void bring_up(TestEndpoint& t, uint64_t conn_id, const kvx::Addr& peer, const Keys& k) {
  auto l = t.lock();
  kvx::ConnRecord& c = t.ep->conn;
  c.conn_id = conn_id;
  c.peer = peer;
  c.state = kvx::kStateHandshake;
  kvx::conn_install_traffic(t.ep, k.v2h, k.h2v, k.loss);
  kvx::sess_up(t.ep, clock_now_us());
}

inline Bytes record(uint8_t kind, const Bytes& body) {
  Bytes r{kind, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The far end of a session: seals what it sends to the endpoint and opens what the endpoint sent.
struct Peer {
  kvx::AeadContext seal_ctx{}, open_ctx{};
  uint64_t conn_id = 0;
  uint64_t next_pn = 0;

  // A peer of a viewer endpoint plays the host, and the other way round.
  Peer(const Keys& k, uint64_t id, bool endpoint_is_viewer)
      : seal_ctx(endpoint_is_viewer ? k.h2v : k.v2h), open_ctx(endpoint_is_viewer ? k.v2h : k.h2v), conn_id(id) {}

  Bytes packet(uint64_t pn, uint32_t sender_clock, const Bytes& records) const {
    Bytes pt(4);
    kvx::put_u32(pt.data(), sender_clock);
    pt.insert(pt.end(), records.begin(), records.end());
    Bytes dg(kvx::kSessionHeader + pt.size() + 16);
    dg[0] = kvx::kDgSession;
    kvx::put_u64(dg.data() + 1, conn_id);
    kvx::put_u48(dg.data() + 9, pn);
    kvx::aead_seal(seal_ctx, pn, dg.data(), 15, pt.data(), pt.size(), dg.data() + 15);
    return dg;
  }
  Bytes next(const Bytes& records, uint32_t sender_clock = static_cast<uint32_t>(clock_now_us())) {
    return packet(next_pn++, sender_clock, records);
  }
  // The plaintext (clock and records) of a session packet the endpoint sent, or nothing.
  std::optional<Bytes> open(const Bytes& dg, uint64_t* pn = nullptr) const {
    if (dg.size() < kvx::kMinSessionDatagram || dg[0] != kvx::kDgSession) return std::nullopt;
    Bytes pt(dg.size());
    uint64_t number = kvx::get_u48(dg.data() + 9);
    long n = kvx::aead_open(open_ctx, number, dg.data(), 15, dg.data() + 15, dg.size() - 15, pt.data(), pt.size());
    if (n < 4) return std::nullopt;
    pt.resize(static_cast<size_t>(n));
    if (pn) *pn = number;
    return pt;
  }
};

struct Record {
  uint8_t kind;
  Bytes body;
};
inline std::vector<Record> records_of(const Bytes& plaintext) {
  std::vector<Record> out;
  size_t off = 4;
  while (plaintext.size() - off >= 3) {
    uint8_t kind = plaintext[off];
    uint16_t len = kvx::get_u16(plaintext.data() + off + 1);
    off += 3;
    if (len > plaintext.size() - off) break;
    out.push_back({kind, Bytes(plaintext.begin() + static_cast<long>(off), plaintext.begin() + static_cast<long>(off + len))});
    off += len;
  }
  return out;
}

inline Bytes control_body(const std::string& name, const std::string& value) {
  Bytes b{static_cast<uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<uint8_t>(value.size()));
  b.push_back(static_cast<uint8_t>(value.size() >> 8));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kvxtest
