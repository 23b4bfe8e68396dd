#pragma once
// The stand-in's connection workers. The server library runs each connection on a worker until the
// client goes: an event stream, a held fault or a kept-alive connection keeps its worker for as long
// as it lasts. A fixed pool therefore stops answering once every worker holds such a connection, so
// this one keeps `floor` workers always and starts another whenever a connection finds none idle, up
// to `ceiling`; a worker above the floor that stays idle for `idle_exit` ends. A worker that an event
// stream holds (`hold_this_worker`) is not counted against the ceiling, so streams, which the event
// feed bounds itself, never take the workers that short requests need.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace quil::account_server {

class WorkerPool : public httplib::TaskQueue {
public:
  WorkerPool(size_t floor, size_t ceiling, std::chrono::milliseconds idle_exit);
  ~WorkerPool() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  size_t workers() const;  // running now, busy or idle
  size_t busy() const;
  // Marks the calling worker as held by a long stream until the returned value is dropped; nothing
  // when called outside a pool's worker.
  static std::shared_ptr<void> hold_this_worker();

private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void run(std::list<Worker>::iterator self);
  void reap_locked();

  const size_t floor_, ceiling_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::list<std::thread> finished_;  // ended workers, joined by the next caller that holds no job
  // Workers held by streams; shared with the holds, which may end after the pool.
  std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool shutdown_ = false;
};

}  // namespace quil::account_server
