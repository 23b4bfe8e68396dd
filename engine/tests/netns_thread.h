#pragma once
// A thread in a network namespace of its own, for tests and benchmarks that build a small network:
// jobs given to it run in that namespace, and sockets or devices they open stay there whichever
// thread uses them later. Making the namespace needs root; start() gives the reason when it fails.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace kvxtest {

// Runs a shell command, its output dropped; true when it succeeded.
inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A thread in a network namespace of its own. Jobs run on it run in that namespace; sockets they
// open stay there, whichever thread uses them later.
class NamespaceThread {
public:
  using Job = std::function<std::string()>;  // "" or the reason it failed

  std::string start() {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      if (unshare(CLONE_NEWNET) != 0) {
        ready.set_value(std::string("cannot make a network namespace here: ") + std::strerror(errno));
        return;
      }
      ready.set_value("");
      std::unique_lock<std::mutex> l(m_);
      for (;;) {
        cv_.wait(l, [&] { return stop_ || job_; });
        if (stop_) return;
        result_ = job_();
        job_ = nullptr;
        cv_.notify_all();
      }
    });
    std::string why = started.get();
    if (!why.empty()) thread_.join();
    return why;
  }
  std::string run(Job job) {
    std::unique_lock<std::mutex> l(m_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(l, [&] { return !job_; });
    return result_;
  }
  pid_t tid() const { return tid_; }
  ~NamespaceThread() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

private:
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::mutex m_;
  std::condition_variable cv_;
  Job job_;
  std::string result_;
  bool stop_ = false;
};

}  // namespace kvxtest
