#pragma once
// The stand-in's connection workers. The server library runs each connection on a worker until the
// client goes: an event stream, a held fault or a kept-alive connection keeps its worker for as long
// as it lasts. A fixed pool therefore stops answering once every worker holds such a connection, so
// this one keeps `floor` workers always and starts another whenever a connection finds none idle, up
// to `ceiling`; a worker above the floor that stays idle for `idle_exit` ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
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
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool shutdown_ = false;
};

}  // namespace quil::account_server
