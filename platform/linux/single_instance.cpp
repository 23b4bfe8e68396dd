// One running copy per user: a lock file (flock) and a local socket beside it.
#include "quil/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quil/platform/local_socket.h"
#include "quil/platform/private_dir.h"

namespace quil::single {
namespace {

constexpr size_t kMaxMessage = 1 << 20;

class Primary final : public SingleInstance {
public:
  Primary(int lock_fd, local::LocalListener l, SecondStart cb)
      : lock_fd_(lock_fd), listener_(std::move(l)), cb_(std::move(cb)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Primary() override {
    listener_.shutdown();
    if (thread_.joinable()) thread_.join();
    ::close(lock_fd_);
  }
  bool primary() const override { return true; }

private:
  void serve() {
    while (auto c = listener_.accept()) {
      auto who = c->peer();
      if (!who || who->uid != ::getuid()) continue;
      // A start that connects and then says nothing must not hold up the next one.
      timeval limit{2, 0};
      ::setsockopt(c->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string msg;
      char buf[4096];
      while (msg.size() < kMaxMessage) {
        auto n = c->read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        msg.append(buf, *n);
      }
      std::vector<std::string> args;
      std::string cwd;
      if (msg.size() < kMaxMessage && second_start_read(msg, args, cwd) && cb_) cb_(std::move(args), std::move(cwd));
    }
  }
  int lock_fd_;
  local::LocalListener listener_;
  SecondStart cb_;
  std::thread thread_;
};

class HandedOver final : public SingleInstance {
public:
  bool primary() const override { return false; }
};

}  // namespace

std::string second_start_message(const std::vector<std::string>& args, const std::string& cwd) {
  std::string m = cwd;
  m.push_back('\0');
  for (const auto& a : args) {
    m += a;
    m.push_back('\0');
  }
  return m;
}

bool second_start_read(const std::string& message, std::vector<std::string>& args, std::string& cwd) {
  if (message.empty() || message.back() != '\0') return false;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < message.size(); ++i)
    if (message[i] == '\0') {
      parts.emplace_back(message, start, i - start);
      start = i + 1;
    }
  if (parts.size() < 2) return false;
  cwd = std::move(parts.front());
  args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return true;
}

tl::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& args,
    const std::string& cwd, SecondStart on_second_start) {
  if (!files::ensure_private_dir(dir)) return tl::unexpected("the runtime folder cannot be made private: " + dir.string() +
                          " (set XDG_RUNTIME_DIR to a folder of your own that only you may enter)");
  const auto lock_path = dir / (name + ".lock");
  const auto sock_path = dir / (name + ".sock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected("the lock file cannot be opened: " + lock_path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    auto l = local::LocalListener::listen(sock_path);
    if (!l) {
      ::close(fd);
      return tl::unexpected("the instance socket cannot be served: " + l.error().text());
    }
    return std::unique_ptr<SingleInstance>(new Primary(fd, std::move(*l), std::move(on_second_start)));
  }
  ::close(fd);
  // The first start may hold the lock a moment before it serves the socket.
  const std::string msg = second_start_message(args, cwd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto c = local::LocalStream::connect(sock_path)) {
      size_t off = 0;
      while (off < msg.size()) {
        auto n = c->write_some(msg.data() + off, msg.size() - off);
        if (!n || *n == 0) break;
        off += *n;
      }
      if (off == msg.size()) return std::unique_ptr<SingleInstance>(new HandedOver());
      return tl::unexpected(std::string("the running instance did not take the arguments"));
    }
    if (std::chrono::steady_clock::now() >= until)
      return tl::unexpected(std::string("another instance holds the lock but does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quil::single
