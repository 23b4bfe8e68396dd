// No copy of the permanent password is left in memory given back to the heap once the host pipe has
// read, queued and run the line that carried it (freed_watch.h searches every block given back). Its
// own program, so that no other test runs under the watch's allocation functions.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "quil/base/secure.h"
#include "quil/base/testing/freed_watch.h"
#include "quil/host/pipe_server.h"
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

}  // namespace
}  // namespace quil::host
