#pragma once
// Starving a view on purpose: the view's render thread is pinned to one core that two busy loops
// share, as on a loaded machine where it gets a third of a core while frames keep coming. Used by the starved-view test
// and its long version among the benchmarks.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quil::testing {

// The ids of this process's threads.
inline std::set<pid_t> own_threads() {
  std::set<pid_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(pid_t(std::atoi(e->d_name)));
    closedir(d);
  }
  return out;
}

// The ids of this process's threads named `name`.
inline std::set<pid_t> threads_named(const std::string& name) {
  std::set<pid_t> out;
  for (pid_t t : own_threads()) {
    std::ifstream f("/proc/self/task/" + std::to_string(t) + "/comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) out.insert(t);
  }
  return out;
}

// The first core this process may run on (-1 when none can be read).
inline int first_allowed_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return -1;
}

inline bool pin_thread(pid_t tid, int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Two busy loops on `core` while it lives, with the threads `victims` pinned there too at `nice`
// (each step of niceness takes about a tenth off a thread's share against the loops).
class Starver {
public:
  Starver(int core, const std::set<pid_t>& victims, int nice = 0) : victims_(victims) {
    sched_getaffinity(0, sizeof allowed_, &allowed_);
    for (pid_t t : victims) {
      pinned_ += pin_thread(t, core) ? 1 : 0;
      if (nice) setpriority(PRIO_PROCESS, id_t(t), nice);
    }
    for (int i = 0; i < 2; ++i)
      loops_.emplace_back([this, core] {
        pin_thread(pid_t(syscall(SYS_gettid)), core);
        volatile uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  // The loops stop; the victims get their cores and share back (as far as an unprivileged thread may
  // lower its niceness again: otherwise they keep it).
  ~Starver() {
    stop_ = true;
    for (auto& t : loops_) t.join();
    for (pid_t t : victims_) {
      sched_setaffinity(t, sizeof allowed_, &allowed_);
      setpriority(PRIO_PROCESS, id_t(t), 0);
    }
  }
  int pinned() const { return pinned_; }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
  std::set<pid_t> victims_;
  cpu_set_t allowed_{};
  int pinned_ = 0;
};

}  // namespace quil::testing
