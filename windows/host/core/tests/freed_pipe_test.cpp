// No copy of the permanent password is left in memory given back to the heap once the host pipe has
// read, queued and run the line that carried it (freed_watch.h searches every block given back), nor
// on the reading thread's stack while it waits for the next line. Its own program, so that no other
// test runs under the watch's allocation functions.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "eventually.h"
#include "quil/base/secure.h"
#include "quil/base/testing/freed_watch.h"
#include "quil/host/pipe_server.h"
#include "quil/host/worker_state.h"
#include "worker_fixture.h"

namespace quil::host {
namespace {

using local::LocalStream;
using quil::testing::freed_blocks_holding;
using testing::WorkerFolders;

TEST(FreedPipe, TheSearchSeesWhatIsFreedUnwiped) {
  // Without this the test below could pass because the search never ran (another operator delete).
  const std::string secret = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(freed_blocks_holding(secret.substr(0, 16), [&] { std::string copy = secret; }), 1);
}

TEST(FreedPipe, PasswordLinesLeaveNoCopyBehind) {
  // Long enough that every copy of it is on the heap; the watch looks for its first 16 bytes.
  const std::string password = "Correct-Horse-Battery-Staple-2026-unattended";
  for (const bool with_runtime : {false, true}) {
    SCOPED_TRACE(with_runtime ? "assistance runtime" : "no runtime");
    WorkerFolders folders;
    Outbox outbox;
    WorkerState& w = worker_state_build(WorkerConfig{folders.state}, outbox);
    const std::unique_ptr<WorkerState> freed_at_end(&w);
    // The pipe thread reads assistance operations itself when the worker serves assistance.
    if (with_runtime) w.assistance_runtime = std::make_shared<AssistanceRuntime>(RuntimeDeps{});
    auto pair = LocalStream::pair();
    ASSERT_TRUE(pair);
    LocalStream server = std::move(pair->first), app = std::move(pair->second);
    const uint64_t gen = outbox.attach(&server);

    const std::string set = R"({"t":"set_unattended","password":")" + password + R"(","command_id":"c1","connection_generation":1})";
    const std::string clear = R"({"t":"clear_unattended","command_id":"c2","connection_generation":1})";
    // The line comes in small pieces with other lines around it, so the pending buffer grows and
    // keeps a remainder after each line it hands over.
    // A refused line (its reply address is wrong) carries the password too.
    const std::string refused = R"({"t":"set_unattended","password":")" + password + R"(","command_id":"c3"})";
    std::string bytes =
        R"({"t":"hello"})" "\n" + set + "\n" + clear + "\n" + refused + "\r\n" + R"({"t":"hello"})" "\n";
    const int found = freed_blocks_holding(password.substr(0, 16), [&] {
      CommandQueue queue;
      std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 7) {
          const size_t n = std::min<size_t>(7, bytes.size() - at);
          ASSERT_TRUE(app.write_some(bytes.data() + at, n));
          std::this_thread::yield();
        }
        app.shutdown();
      });
      EXPECT_EQ(pipe_read_loop(w, server, gen, queue, true), ReadEnd::closed);
      writer.join();
      queue.close_sender();
      command_thread_run(queue, w);
    });
    EXPECT_EQ(found, 0);
    secure_zero(bytes.data(), bytes.size());
  }
}

// Counts the places in [from, from + n) that hold `watch`. Not instrumented: a stack holds the
// sanitizer's guard zones between its frames.
__attribute__((no_sanitize_address)) size_t count_in(const volatile char* from, size_t n, std::string_view watch) {
  size_t found = 0;
  for (size_t i = 0; i + watch.size() <= n; ++i) {
    size_t k = 0;
    while (k < watch.size() && from[i + k] == watch[k]) ++k;
    if (k == watch.size()) ++found;
  }
  return found;
}

// The reading loop on a thread whose stack is memory of the test's own, so that it can be searched
// while the loop waits for the next line.
struct StackReader {
  static constexpr size_t kStack = size_t{1} << 20;
  WorkerState* w;
  const LocalStream* stream;
  uint64_t gen;
  CommandQueue* queue;
  std::atomic<pid_t> tid{0};
  char* stack = nullptr;
  pthread_t thread{};

  static void* body(void* self) {
    auto* r = static_cast<StackReader*>(self);
    r->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pipe_read_loop(*r->w, *r->stream, r->gen, *r->queue, true);
    return nullptr;
  }
  bool start() {
    void* m = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    stack = static_cast<char*>(m);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kStack);
    const bool ok = ::pthread_create(&thread, &attr, &StackReader::body, this) == 0;
    pthread_attr_destroy(&attr);
    return ok;
  }
  // Whether the loop waits in its read now (the system call it sleeps in).
  bool waiting_in_read() const {
    if (!tid) return false;
    std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == SYS_recvfrom;
  }
  void join() {
    ::pthread_join(thread, nullptr);
    ::munmap(stack, kStack);
  }
};

TEST(FreedPipe, NoCopyOnTheReadingStackOnceTheLinesAreTaken) {
  const std::string password = "Correct-Horse-Battery-Staple-2026-unattended";
  for (const bool with_runtime : {false, true}) {
    SCOPED_TRACE(with_runtime ? "assistance runtime" : "no runtime");
    WorkerFolders folders;
    Outbox outbox;
    WorkerState& w = worker_state_build(WorkerConfig{folders.state}, outbox);
    const std::unique_ptr<WorkerState> freed_at_end(&w);
    if (with_runtime) w.assistance_runtime = std::make_shared<AssistanceRuntime>(RuntimeDeps{});
    auto pair = LocalStream::pair();
    ASSERT_TRUE(pair);
    LocalStream server = std::move(pair->first), app = std::move(pair->second);
    const uint64_t gen = outbox.attach(&server);
    CommandQueue queue;
    // The command thread's loop, counting the lines it took.
    std::atomic<int> taken{0};
    std::thread commands([&] {
      while (auto item = queue.pop()) {
        ++taken;
        bridge_handle_command(w, item->line.view(), item->pipe_generation, item->is_admin);
      }
    });
    StackReader reader{&w, &server, gen, &queue};
    ASSERT_TRUE(reader.start());

    // The password set, then cleared: each line read, queued and taken in turn.
    int sent = 0;
    for (const bool set : {true, false}) {
      const std::string address = R"(,"connection_generation":)" + std::to_string(gen) + "}";
      std::string line = set ? R"({"t":"set_unattended","password":")" + password + R"(","command_id":"c1")" + address
                             : R"({"t":"clear_unattended","command_id":"c2")" + address;
      line += "\n";
      EXPECT_TRUE(app.write_some(line.data(), line.size()));
      secure_zero(line.data(), line.size());
      ++sent;
      EXPECT_TRUE(quil::testing::eventually([&] { return taken == sent; }));
      // The loop waits for the next line (the threads are ended whatever happens: no early return).
      EXPECT_TRUE(quil::testing::eventually([&] { return reader.waiting_in_read(); }));
      EXPECT_EQ(count_in(reader.stack, StackReader::kStack, password.substr(0, 16)), 0u) << (set ? "set" : "cleared");
    }

    app.shutdown();
    reader.join();
    queue.close_sender();
    commands.join();
  }
}

}  // namespace
}  // namespace quil::host
