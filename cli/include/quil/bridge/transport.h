#pragma once
// The bridge's side of the agent pipe: a plain byte stream of lines.
//
// One pipe is used by two threads at once: the thread that sends call and cancel lines, and the
// thread that reads the desktop program's lines. Every user keeps a reference to the AgentPipe; the
// connection closes when the last one lets go. Reads and writes wait as long as the other side takes;
// when the desktop program closes its end (or quits), a waiting read answers the end of the stream
// and writes fail with the write-zero error. Nothing here ever raises SIGPIPE.
//
//   PipeLineReader r(pipe);
//   for (;;) {
//     auto line = r.next_line();                 // the line without "\n" (and without "\r\n")
//     if (!line || !*line) break;                // a read error, invalid UTF-8, or the end
//     ...**line...
//   }
//   agent_pipe_write_line(pipe, text);           // the text and one "\n"
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/platform/local_socket.h"
#include "quil/records/agent/pipe.h"

namespace quil::bridge {

struct PipeError {
  enum class Kind : uint8_t {
    system,        // the system's error `code` (an errno)
    write_zero,    // the pipe accepted nothing: the other side has gone
    invalid_data,  // a line that is not UTF-8
    too_long,      // a line longer than the reader takes; read past, not kept
  };
  Kind kind = Kind::system;
  int code = 0;
};

// The shared holder of one open pipe. Copies share the connection.
class AgentPipe {
public:
  AgentPipe() = default;
  explicit AgentPipe(local::LocalStream stream);

  bool is_open() const { return s_ != nullptr; }
  explicit operator bool() const { return is_open(); }
  // Moves bytes once, in one direction: a read answers 0 at the end of the stream, a write 0 when
  // the other side has gone.
  tl::expected<size_t, PipeError> io(bool read, void* buf, uint32_t len) const;
  // Writes `text` and then `tail` (usually "\n") with one call where the system takes them whole.
  tl::expected<size_t, PipeError> write_two(std::string_view text, std::string_view tail) const;
  // Ends the connection for both sides without waiting for the other users to let go: a waiting
  // read answers the end of the stream, and later writes fail with write_zero.
  void shutdown() const;
  const local::LocalStream* stream() const { return s_.get(); }
  long use_count() const { return s_.use_count(); }

private:
  std::shared_ptr<local::LocalStream> s_;
};

// Writes every byte; the first failing write ends it (write_zero when the pipe took nothing).
tl::expected<void, PipeError> agent_pipe_write_all(const AgentPipe& pipe, std::string_view bytes);
// Writes the line and one newline byte (10).
tl::expected<void, PipeError> agent_pipe_write_line(const AgentPipe& pipe, std::string_view line);

// Reads a pipe line by line through an 8192-byte buffer. Owned by the one thread that reads.
class PipeLineReader {
public:
  static constexpr size_t kBufferBytes = 8192;
  // `max_line`: the longest line kept, in bytes before its newline (the bridge reads the desktop's
  // lines, up to agent::kAgentReplyLineMaxBytes).
  explicit PipeLineReader(AgentPipe pipe, size_t max_line = agent::kAgentReplyLineMaxBytes)
      : pipe_(std::move(pipe)), max_line_(max_line) {}

  // Appends the bytes up to and including the next newline (or up to the end of the stream) to
  // `text` and answers how many there were (0: the end of the stream). Bytes that are not UTF-8
  // are consumed, left out of `text`, and answered as invalid_data; a line longer than `max_line`
  // is consumed without being kept (never more than `max_line` and one buffer of it is held) and
  // answered as too_long. Either way the next call reads on.
  tl::expected<size_t, PipeError> read_line(std::string& text);
  // The next line without its "\n" and a "\r" just before it; none at the end of the stream. A last
  // line without a newline is still a line.
  tl::expected<std::optional<std::string>, PipeError> next_line();

  // Lets go of the pipe (the reader can read no more).
  void release() { pipe_ = AgentPipe(); }

private:
  AgentPipe pipe_;
  size_t max_line_;
  std::array<char, kBufferBytes> buf_{};
  size_t pos_ = 0;
  size_t filled_ = 0;
};

}  // namespace quil::bridge
