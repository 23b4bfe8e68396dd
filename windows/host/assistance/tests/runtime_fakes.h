#pragma once
// Fakes behind the runtime's seams: the app's presence, the regular worker state and the temporary
// host, and a collector of the lines the runtime sends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "korvex/engine.h"
#include "quil/base/clock.h"
#include "quil/host/assistance/admission.h"
#include "quil/host/assistance/runtime.h"

namespace quil::host::testing {

class FakeProcess final : public AppProcess {
public:
  bool running() const override { return alive.load(); }
  std::atomic<bool> alive{true};
};

class FakePresence final : public AppPresence {
public:
  std::shared_ptr<AppProcess> open_process(uint32_t pid) override {
    std::lock_guard lk(lock);
    auto it = processes.find(pid);
    return it == processes.end() ? nullptr : it->second;
  }
  std::optional<uint32_t> process_session(uint32_t pid) override {
    std::lock_guard lk(lock);
    return processes.count(pid) ? std::optional<uint32_t>(session) : std::nullopt;
  }
  std::optional<uint32_t> console_session() override { return console.load(); }
  bool window_shown(uint64_t window, uint32_t pid) override {
    std::lock_guard lk(lock);
    auto it = windows.find(window);
    return it != windows.end() && it->second.first == pid && it->second.second;
  }
  void add_process(uint32_t pid) {
    std::lock_guard lk(lock);
    processes[pid] = std::make_shared<FakeProcess>();
  }
  void kill(uint32_t pid) {
    std::lock_guard lk(lock);
    static_cast<FakeProcess&>(*processes[pid]).alive = false;
  }
  void set_window(uint64_t w, uint32_t pid, bool shown) {
    std::lock_guard lk(lock);
    windows[w] = {pid, shown};
  }

  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<AppProcess>> processes;
  std::map<uint64_t, std::pair<uint32_t, bool>> windows;  // window -> (owner pid, shown)
  uint32_t session = 1000;
  std::atomic<uint32_t> console{1000};
};

// A gate a test opens to let a blocked call go on.
class Latch {
public:
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeTemporaryHost final : public TemporaryHost {
public:
  explicit FakeTemporaryHost(std::shared_ptr<AssistanceState> s) : state(std::move(s)) {}
  std::string worker_generation() const override { return "temp-generation"; }
  std::optional<std::string> start_engine(const std::array<uint8_t, 32>&) override {
    started = true;
    return std::nullopt;
  }
  tl::expected<json::Value, std::string> install_claim(const Claim& claim) override {
    if (auto e = assistance_claim_record(*state, claim, wall_us() / 1'000'000, mono_us())) return tl::unexpected(*e);
    json::Value v = json::Object{};
    v.set("installed", true);
    return v;
  }
  tl::expected<json::Value, std::string> answer(const std::string& req, bool accept, const std::vector<std::string>&,
                                                const std::optional<Receipt>& receipt) override {
    if (accept && !receipt) return tl::unexpected(std::string("assistance-admission-required"));
    if (accept) {
      auto a = assistance_check_admission(*state, *receipt, wall_us() / 1'000'000, mono_us());
      if (!a) return tl::unexpected(a.error());
      if (auto e = assistance_gate_ready(*state, *a)) return tl::unexpected(*e);
    }
    json::Value v = json::Object{};
    v.set("req", req);
    v.set("code", uint64_t{0});
    v.set("session_epoch", uint64_t{5});
    return v;
  }
  std::optional<std::string> stop_and_clear() override {
    ++stops;
    if (block_stop) block_stop->wait();
    return std::nullopt;
  }
  void hello(uint64_t generation) override { hellos.push_back(generation); }

  std::shared_ptr<AssistanceState> state;
  std::atomic<bool> started{false};
  std::atomic<int> stops{0};
  std::shared_ptr<Latch> block_stop;
  std::vector<uint64_t> hellos;
};

class FakeBridge final : public AssistanceBridge {
public:
  std::optional<std::string> stop_for_assistance() override {
    if (stop_error) return stop_error;
    if (in_force.exchange(true)) return "assistance-active";
    return std::nullopt;
  }
  tl::expected<std::optional<std::array<uint8_t, 32>>, std::string> host_identity() override {
    if (same_identity_as_folder) {
      // The permanent host happens to have the key just made in the assistance's folder.
      std::array<uint8_t, 32> k{};
      if (identity_peek_public_key(same_identity_as_folder->c_str(), k.data()) == 0) return k;
    }
    return std::optional<std::array<uint8_t, 32>>{};
  }
  tl::expected<std::shared_ptr<TemporaryHost>, std::string> temporary_state_build(
      const fs::path&, std::shared_ptr<AssistanceState> state) override {
    auto h = std::make_shared<FakeTemporaryHost>(std::move(state));
    h->block_stop = block_stop;
    temporary = h;
    return h;
  }
  std::optional<std::string> resume_host() override {
    if (on_resume) on_resume();
    ++resumes;
    if (resume_error) return resume_error;
    in_force = false;
    return std::nullopt;
  }
  void send_status(uint64_t generation) override { statuses.push_back(generation); }

  std::optional<std::string> stop_error, resume_error;
  std::optional<fs::path> same_identity_as_folder;
  std::atomic<bool> in_force{false};
  std::atomic<int> resumes{0};
  std::shared_ptr<Latch> block_stop;
  std::shared_ptr<FakeTemporaryHost> temporary;
  std::vector<uint64_t> statuses;
  std::function<void()> on_resume;  // runs as the regular host starts again
};

// The lines the runtime sends, with a bounded real-time wait for the ones its threads send.
class Sent {
public:
  void push(uint64_t gen, std::string line) {
    {
      std::lock_guard lk(m_);
      lines_.emplace_back(gen, std::move(line));
    }
    cv_.notify_all();
  }
  // The n-th line (0-based), waiting up to 5 s of real time for a thread to send it.
  std::optional<json::Value> at(size_t n) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return lines_.size() > n; })) return std::nullopt;
    auto v = json::parse(lines_[n].second);
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  }
  std::string raw(size_t n) {
    std::lock_guard lk(m_);
    return n < lines_.size() ? lines_[n].second : "";
  }
  uint64_t generation(size_t n) {
    std::lock_guard lk(m_);
    return lines_.at(n).first;
  }
  size_t size() {
    std::lock_guard lk(m_);
    return lines_.size();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, std::string>> lines_;
};

}  // namespace quil::host::testing
