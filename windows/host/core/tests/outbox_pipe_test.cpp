// The pipe server's read loop and the outbox on a socket pair, under a test clock.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <thread>

#include "quil/base/clock.h"
#include "quil/host/pipe_server.h"
#include "worker_fixture.h"

namespace quil::host {
namespace {

using local::LocalStream;
using testing::WorkerFolders;

struct Pipe {
  LocalStream server, app;
  Pipe() {
    auto p = LocalStream::pair();
    server = std::move(p->first);
    app = std::move(p->second);
  }
};

void send_all(const LocalStream& s, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) done += *s.write_some(bytes.data() + done, bytes.size() - done);
}

std::vector<std::string> drain(CommandQueue& q) {
  std::vector<std::string> lines;
  q.close_sender();
  while (auto item = q.pop()) lines.emplace_back(item->line.view());
  return lines;
}

struct ReadFixture {
  WorkerFolders folders;
  Outbox outbox;
  WorkerState& w = worker_state_build(WorkerConfig{folders.state}, outbox);
  // The worker keeps its state for the whole process; a test frees it when it is done with it.
  ~ReadFixture() { delete &w; }
  CommandQueue queue;
  Pipe pipe;
  ReadEnd run(std::string_view bytes) {
    std::thread writer([&] {
      send_all(pipe.app, bytes);
      pipe.app.shutdown();
    });
    ReadEnd end = pipe_read_loop(w, pipe.server, 1, queue, false);
    writer.join();
    return end;
  }
};

TEST(PipeRead, LineFraming) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"\r\n", {}, {}},
      {"\r\r\n", {"\r"}, {}},
      {"a\nb\r\nc", {"a", "b"}, {}},  // the unfinished last line is discarded without a word
      {"  \n", {"  "}, {}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}, {}},
      {"\xff\xfe\nok\n", {"ok"}, {"ignoring a non-UTF-8 command line"}},
  };
  for (const Case& c : cases) {
    ReadFixture f;
    EXPECT_EQ(f.run(c.bytes), ReadEnd::closed);
    EXPECT_EQ(drain(f.queue), c.lines);
    EXPECT_EQ(f.folders.logged(), c.log);
  }
}

TEST(PipeRead, NonUtf8LinesAreLoggedAtAMeasuredPace) {
  TestClock clock;
  ScopedClock scoped(clock);
  ReadFixture f;
  std::string bytes;
  for (int i = 0; i < 30; ++i) bytes += "\xff\n";
  EXPECT_EQ(f.run(bytes + "ok\n"), ReadEnd::closed);
  EXPECT_EQ(drain(f.queue), std::vector<std::string>{"ok"});
  EXPECT_EQ(f.folders.logged(), std::vector<std::string>(10, "ignoring a non-UTF-8 command line"));
}

TEST(PipeRead, SizeCap) {
  {
    ReadFixture f;
    EXPECT_EQ(f.run(std::string(kPendingLimit, 'x')), ReadEnd::closed);
    EXPECT_TRUE(f.folders.logged().empty());
  }
  ReadFixture f;
  // One byte over the cap drops the client even though that byte ends a line.
  EXPECT_EQ(f.run(std::string(kPendingLimit, 'x') + "\n"), ReadEnd::over_size_cap);
  EXPECT_EQ(f.queue.size(), 0u);
  EXPECT_EQ(f.folders.logged(), std::vector<std::string>{"command stream over the size cap; dropping the client"});
}

TEST(PipeRead, ThirtyThirdQueuedLineDropsTheClient) {
  ReadFixture f;
  std::string bytes;
  for (int i = 0; i < 33; ++i) bytes += "{\"t\":\"hello\"}\n";
  EXPECT_EQ(f.run(bytes), ReadEnd::queue_full);
  EXPECT_EQ(f.queue.size(), 32u);
  EXPECT_EQ(f.folders.logged(), std::vector<std::string>{"host command queue full; dropping the client"});
}

TEST(Outbox, GenerationsAndOverflow) {
  WorkerFolders folders;
  Outbox o;
  Pipe a, b;
  EXPECT_EQ(o.push(0, "x\n"), PushResult::NotQueued);
  EXPECT_EQ(o.attach(&a.server), 1u);
  EXPECT_EQ(o.attach(&b.server), 2u);
  // A reply for the first connection after the app reconnected is dropped.
  EXPECT_EQ(o.push(1, "late\n"), PushResult::NotQueued);
  for (size_t i = 0; i < kOutboxCapacity; ++i) ASSERT_EQ(o.push(2, "e\n"), PushResult::Queued);
  EXPECT_EQ(o.push(2, "e\n"), PushResult::FullNewly);
  EXPECT_EQ(o.push(2, "e\n"), PushResult::FullAgain);
  EXPECT_EQ(o.attach(&b.server), 3u);  // attaching clears the flag
  EXPECT_EQ(o.push(3, "e\n"), PushResult::FullNewly);
  o.detach();
  EXPECT_EQ(o.current_generation(), 0u);
}

TEST(Outbox, WritesLinesOfTheAttachedConnectionOnly) {
  WorkerFolders folders;
  Outbox o;
  Pipe a;
  const uint64_t g1 = o.attach(&a.server);
  ASSERT_EQ(o.push(g1, "one\n"), PushResult::Queued);
  o.detach();
  Pipe b;
  const uint64_t g2 = o.attach(&b.server);
  ASSERT_EQ(o.push(g2, "two\n"), PushResult::Queued);
  o.close();
  o.writer_run();
  char buf[16];
  EXPECT_EQ(*b.app.read_some(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "two\n");
  pollfd p{a.app.native_handle(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // the first connection's line was never written
}

TEST(Outbox, AppThatStopsReadingIsDroppedAfterFiveSeconds) {
  WorkerFolders folders;
  TestClock clock;
  ScopedClock scoped(clock);
  Outbox o;
  uint64_t waited_us = 0;
  o.set_wait_writable([&](int, uint64_t timeout_us) {
    waited_us += timeout_us;
    clock.advance_us(timeout_us);
    return false;
  });
  Pipe a;
  WorkerState& w = worker_state_build(WorkerConfig{folders.state}, o);
  const std::unique_ptr<WorkerState> freed_at_end(&w);
  const uint64_t g = o.attach(&a.server);
  const std::string big(256 * 1024, 'x');
  ASSERT_EQ(o.push(g, big + "\n"), PushResult::Queued);
  o.close();
  o.writer_run();
  EXPECT_EQ(waited_us, kWriteLimitUs);
  EXPECT_EQ(o.current_generation(), 0u);
  EXPECT_EQ(folders.logged(), std::vector<std::string>{"the app did not read for 5 s; dropping it"});
  // The server's own read of the same stream ends: the app is gone for it too.
  CommandQueue q;
  EXPECT_EQ(pipe_read_loop(w, a.server, g, q, false), ReadEnd::closed);
}

TEST(CommandThread, RunsOnlyTheCurrentGeneration) {
  WorkerFolders folders;
  Outbox o;
  WorkerState& w = worker_state_build(WorkerConfig{folders.state}, o);
  const std::unique_ptr<WorkerState> freed_at_end(&w);
  Pipe old_pipe, pipe;
  o.attach(&old_pipe.server);
  const uint64_t g2 = o.attach(&pipe.server);
  CommandQueue q;
  q.try_push({SecretBytes("nonsense from before", 20), 1, false});
  q.try_push({SecretBytes("nonsense", 8), g2, false});
  q.close_sender();
  command_thread_run(q, w);
  EXPECT_EQ(folders.logged(), std::vector<std::string>{"ignoring an unparsable command (8 bytes)"});
}

}  // namespace
}  // namespace quil::host
