#include "worker_pool.h"

#include <algorithm>
#include <utility>

namespace quil::account_server {

namespace {
thread_local WorkerPool* tl_pool = nullptr;  // the pool whose worker runs on this thread
}  // namespace

std::shared_ptr<void> WorkerPool::hold_this_worker() {
  if (!tl_pool) return nullptr;
  std::shared_ptr<std::atomic<size_t>> held = tl_pool->held_;
  ++*held;
  return std::shared_ptr<void>(nullptr, [held](void*) { --*held; });
}

WorkerPool::WorkerPool(size_t floor, size_t ceiling, std::chrono::milliseconds idle_exit)
    : floor_(floor), ceiling_(ceiling < floor ? floor : ceiling), idle_exit_(idle_exit) {
  std::lock_guard lk(m_);
  for (size_t i = 0; i < floor_; ++i) {
    auto it = workers_.emplace(workers_.end());
    it->thread = std::thread([this, it] { run(it); });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::reap_locked() {
  while (!finished_.empty()) {
    std::thread t = std::move(finished_.front());
    finished_.pop_front();
    if (t.joinable()) t.join();  // the worker has left run(): joining only collects it
  }
}

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lk(m_);
  if (shutdown_) return;
  reap_locked();
  jobs_.push_back(std::move(fn));
  // Jobs already waiting are counted against the idle workers that will take them.
  if (jobs_.size() > idle_ && workers_.size() - std::min(held_->load(), workers_.size()) < ceiling_) {
    auto it = workers_.emplace(workers_.end());
    it->thread = std::thread([this, it] { run(it); });
  }
  cv_.notify_one();
}

void WorkerPool::run(std::list<Worker>::iterator self) {
  tl_pool = this;
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    const bool got = cv_.wait_for(lk, idle_exit_, [&] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (shutdown_ || (!got && workers_.size() > floor_))) break;
    if (jobs_.empty()) continue;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lk.unlock();
    job();
    job = nullptr;  // what the job held goes before the lock is taken again
    lk.lock();
    --busy_;
  }
  if (!shutdown_) {
    // Leaving while the pool goes on: the thread is handed over to be joined by someone else.
    finished_.push_back(std::move(self->thread));
    workers_.erase(self);
  }
  cv_.notify_all();
}

void WorkerPool::shutdown() {
  std::list<Worker> all;
  {
    std::unique_lock lk(m_);
    if (shutdown_ && workers_.empty()) return;
    shutdown_ = true;
    cv_.notify_all();
  }
  // The jobs already queued still run (the server closes their sockets), then every worker leaves.
  std::unique_lock lk(m_);
  all.splice(all.end(), workers_);
  std::list<std::thread> ended;
  ended.splice(ended.end(), finished_);
  lk.unlock();
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

size_t WorkerPool::workers() const {
  std::lock_guard lk(m_);
  return workers_.size();
}

size_t WorkerPool::busy() const {
  std::lock_guard lk(m_);
  return busy_;
}

}  // namespace quil::account_server
