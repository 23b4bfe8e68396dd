// clip_paste_bench [MiB]: one file (256 MiB by default) offered by one transfer engine and pulled by
// another, in memory: first pasted through the promise's item stream (CopyTo into a file), then saved
// with fx_start_save (the yardstick). Prints both rates and their ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip_files.h"
#include "fx.h"
#include "reader.h"

using namespace kvx;
using namespace kvx::clip;

namespace {

struct Side {
  FxEngine* fx = nullptr;
  std::mutex m;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sent;
  Side() {
    FxCallbacks cb;
    cb.user = this;
    cb.send_record = [](void* u, uint8_t kind, const uint8_t* body, size_t len) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard g(s->m);
      s->sent.push_back({kind, std::vector<uint8_t>(body, body + len)});
    };
    fx = fx_create(cb, nullptr, nullptr);
    fx_link(fx, true);
  }
  ~Side() { fx_destroy(fx); }
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> take() {
    std::lock_guard g(m);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    out.swap(sent);
    return out;
  }
};

void deliver(FxEngine* to, uint8_t kind, const uint8_t* body, size_t len, uint64_t now) {
  Reader r(body, len);
  fx_on_record(to, kind, r, 100, now);
}

struct Link : ClipLink {
  FxEngine* fx;
  explicit Link(FxEngine* f) : fx(f) {}
  int open_stream(uint32_t offer, uint32_t item, uint64_t start) override { return fx_open_stream(fx, offer, item, start); }
  int64_t read(int32_t s, uint8_t* b, uint64_t n, uint32_t ms) override { return fx_read(fx, s, b, n, ms); }
  int close_stream(int32_t s) override { return fx_close_stream(fx, s); }
  uint64_t session_id() override { return 1; }
  int send_control_to(uint64_t, const char*, const char*) override { return 0; }
};

// The paste target's file.
struct FileStream final : quil::ole::Stream {
  int fd;
  explicit FileStream(int f) : fd(f) {}
  quil::ole::HRESULT Read(void*, uint32_t, uint32_t*) override { return quil::ole::kENotImpl; }
  quil::ole::HRESULT Write(const void* b, uint32_t n, uint32_t* w) override {
    const ssize_t r = ::write(fd, b, n);
    if (w) *w = r > 0 ? static_cast<uint32_t>(r) : 0;
    return r == static_cast<ssize_t>(n) ? quil::ole::kSOk : quil::ole::kEFail;
  }
  quil::ole::HRESULT Seek(int64_t, int, uint64_t*) override { return quil::ole::kENotImpl; }
  quil::ole::HRESULT CopyTo(Stream&, uint64_t, uint64_t*, uint64_t*) override { return quil::ole::kENotImpl; }
  quil::ole::HRESULT Stat(quil::ole::StreamStat&, bool) override { return quil::ole::kENotImpl; }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const uint64_t size = mib << 20;
  char tmpl[] = "/tmp/clipbenchXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string src = dir + "/source.bin";
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131);
    for (uint64_t i = 0; i < mib; ++i)
      if (::write(fd, block.data(), block.size()) < 0) return 1;
    ::close(fd);
  }
  Side host, viewer;
  std::atomic<bool> running{true};
  std::thread pump([&] {
    std::vector<uint8_t> room(1165);
    while (running) {
      const uint64_t now = clock_now_us();
      fx_pace(host.fx, 200, now);
      fx_pace(viewer.fx, 200, now);
      for (auto& r : host.take()) deliver(viewer.fx, r.first, r.second.data(), r.second.size(), now);
      for (auto& r : viewer.take()) deliver(host.fx, r.first, r.second.data(), r.second.size(), now);
      int n = 0;
      while (size_t len = fx_next_record(host.fx, room.data(), room.size())) {
        deliver(viewer.fx, room[0], room.data() + 3, len - 3, now);
        if (++n > 4096) break;
      }
      if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto offer = [&] {
    TransferItemSpec s{};
    s.kind = 0;
    s.path = src.c_str();
    const uint32_t n = fx_set_local_items(host.fx, &s, 1, 0);
    std::vector<uint8_t> blob(4096);
    blob.resize(fx_build_offer(host.fx, n, 1, "", 0, 0, blob.data(), blob.size()));
    static TransferOffer o{};
    static std::vector<TransferOfferItem> items(4);
    static std::vector<char> names(8192);
    fx_parse_offer(blob.data(), blob.size(), &o, items.data(), 4, names.data(), names.size());
    fx_add_peer_offer(viewer.fx, &o);
    return o;
  };

  // Pasting through the item stream.
  Link link(viewer.fx);
  ClipHolder* holder = clip_holder_new(&link);
  TransferOffer o = offer();
  auto obj = clip_data_object_new(holder, o);
  quil::ole::Medium m;
  const auto t0 = std::chrono::steady_clock::now();
  obj->GetData({clip_formats().contents, quil::ole::kTymedIStream, 0}, m);
  const int out = ::open((dir + "/pasted.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  FileStream target(out);
  uint64_t rd = 0, wr = 0;
  const auto hr = m.stream ? m.stream->CopyTo(target, UINT64_MAX, &rd, &wr) : quil::ole::kEFail;
  const double paste_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(out);
  m = {};
  obj.reset();
  clip_holder_clear(holder);
  clip_holder_release(holder);

  // Saving the same offer (the yardstick).
  TransferOffer o2 = offer();
  std::mutex sm;
  std::condition_variable cv;
  bool done = false;
  struct Arg {
    std::mutex* m;
    std::condition_variable* cv;
    bool* done;
  } arg{&sm, &cv, &done};
  mkdir((dir + "/saved").c_str(), 0700);
  const auto t1 = std::chrono::steady_clock::now();
  fx_start_save(viewer.fx, o2.offer, (dir + "/saved").c_str(),
                [](void* a, uint32_t, uint64_t, uint64_t, int32_t state, const char*) {
                  if (state == 0) return;
                  auto* x = static_cast<Arg*>(a);
                  std::lock_guard g(*x->m);
                  *x->done = true;
                  x->cv->notify_all();
                },
                &arg);
  {
    std::unique_lock g(sm);
    cv.wait_for(g, std::chrono::minutes(10), [&] { return done; });
  }
  const double save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  running = false;
  pump.join();
  const double paste_rate = static_cast<double>(wr) / paste_s / 1048576.0;
  const double save_rate = static_cast<double>(size) / save_s / 1048576.0;
  std::printf("file of %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("paste through the item stream: %.1f MiB/s (%llu bytes, HRESULT 0x%08x)\n", paste_rate,
              static_cast<unsigned long long>(wr), static_cast<uint32_t>(hr));
  std::printf("save with fx_start_save (yardstick): %.1f MiB/s\n", save_rate);
  std::printf("ratio: %.2f (goal >= 0.9)\n", paste_rate / save_rate);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
