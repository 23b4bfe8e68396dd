#pragma once
// The threads of remote help on the receiving computer, owned by the `Engine` they read: the stops and
// background requests the flow spawned (counted), and the followers of each assistance (kept, so that
// they can be woken and joined). The engine's end stops them all before anything they read goes:
// the followers are woken from their waits and joined, then the counted tasks (the stops a follower
// may just have spawned among them) are waited for.
//
//   tasks->begin(); std::thread([=] { work(); tasks->end(); }).detach();   // a counted task
//   tasks->follow([=] { while (!tasks->pause_ms(1000) && check()) {} });   // a follower
//   tasks->stop();                                                         // ~Engine
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "quil/base/clock.h"

namespace quil::desktop {

class AssistanceTasks {
public:
  AssistanceTasks() = default;
  AssistanceTasks(const AssistanceTasks&) = delete;
  AssistanceTasks& operator=(const AssistanceTasks&) = delete;
  ~AssistanceTasks() { stop(); }

  void begin() {
    std::lock_guard l(m_);
    ++running_;
  }
  // Wakes the waiters with the mutex held: once they run, this may be destroyed.
  void end() {
    std::lock_guard l(m_);
    --running_;
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return running_ == 0; });
  }

  // Runs `fn` on a thread that this owner joins; refused (false, `fn` not run) once stopping.
  // Followers that have finished are joined here, so that the list holds only live ones.
  bool follow(std::function<void()> fn) {
    std::lock_guard l(m_);
    if (stopping_) return false;
    followers_.remove_if([](Follower& f) {
      if (!f.done->load()) return false;
      f.thread.join();  // it has left `fn`: the join is immediate
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    followers_.push_back(Follower{std::thread([fn = std::move(fn), done] {
                                    fn();
                                    done->store(true);
                                  }),
                                  done});
    return true;
  }
  // Waits `ms` of the clock seam (a test clock moves it); true when the owner stops meanwhile.
  bool pause_ms(uint64_t ms) {
    const uint64_t until = mono_us() + ms * 1000;
    std::unique_lock l(m_);
    for (uint64_t now = mono_us(); !stopping_ && now < until; now = mono_us()) {
      // A test clock jumps: it is read again every 2 ms; the system clock is waited for at once.
      const uint64_t left_us = clock_replaced() ? 2'000 : until - now;
      cv_.wait_for(l, std::chrono::microseconds(left_us));
    }
    return stopping_;
  }
  bool stopping() {
    std::lock_guard l(m_);
    return stopping_;
  }
  // Wakes and joins every follower, then waits for the counted tasks. Later calls do nothing more.
  void stop() {
    std::list<Follower> joining;
    {
      std::lock_guard l(m_);
      stopping_ = true;
      joining.swap(followers_);
      cv_.notify_all();
    }
    const std::thread::id self = std::this_thread::get_id();
    for (Follower& f : joining) {
      if (f.thread.get_id() == self)
        f.thread.detach();  // a follower ending the engine itself cannot join its own thread
      else
        f.thread.join();
    }
    wait_idle();
  }

private:
  struct Follower {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::list<Follower> followers_;
};

}  // namespace quil::desktop
