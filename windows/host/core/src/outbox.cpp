#include "quil/host/outbox.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "quil/base/clock.h"
#include "quil/host/worker_log.h"

namespace quil::host {
namespace {

bool poll_writable(int fd, uint64_t timeout_us) {
  pollfd p{fd, POLLOUT, 0};
  int ms = static_cast<int>((timeout_us + 999) / 1000);
  for (;;) {
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
  }
}

}  // namespace

Outbox::Outbox() : wait_writable_(poll_writable) {}

PushResult Outbox::push(uint64_t generation, std::string line) {
  if (generation == 0 || generation != current_generation_.load()) return PushResult::NotQueued;
  switch (queue_.try_push({generation, std::move(line)})) {
    case Offer::taken:
      not_reading_.store(false);
      return PushResult::Queued;
    case Offer::full:
      return not_reading_.exchange(true) ? PushResult::FullAgain : PushResult::FullNewly;
    case Offer::closed:
      break;
  }
  return PushResult::NotQueued;
}

uint64_t Outbox::attach(const local::LocalStream* stream) {
  std::lock_guard g(slot_lock_);
  uint64_t gen = counter_.fetch_add(1) + 1;
  slot_stream_ = stream;
  slot_generation_ = gen;
  current_generation_.store(gen);
  not_reading_.store(false);
  return gen;
}

void Outbox::detach() {
  std::lock_guard g(slot_lock_);
  slot_stream_ = nullptr;
  slot_generation_ = 0;
  current_generation_.store(0);
}

void Outbox::writer_run() {
  while (auto item = queue_.pop()) {
    std::lock_guard g(slot_lock_);
    if (!slot_stream_ || slot_generation_ != item->first) continue;
    if (!write_all(*slot_stream_, item->second)) {
      slot_stream_ = nullptr;
      slot_generation_ = 0;
      current_generation_.store(0);
    }
  }
  queue_.close_receiver();
}

bool Outbox::write_all(const local::LocalStream& s, const std::string& bytes) {
  const uint64_t deadline = mono_us() + kWriteLimitUs;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(s.native_handle(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint64_t now = mono_us();
      const uint64_t left = now >= deadline ? 0 : deadline - now;
      if (left > 0 && wait_writable_(s.native_handle(), left)) continue;
      if (mono_us() < deadline) continue;  // woken early without room: the limit has not run out
      s.shutdown();
      main_log("the app did not read for 5 s; dropping it");
      return false;
    }
    // Broken: the app has gone. Dropping it needs no log line.
    s.shutdown();
    return false;
  }
  return true;
}

}  // namespace quil::host
