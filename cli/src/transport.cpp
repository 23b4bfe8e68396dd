#include "quil/bridge/transport.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quil/base/json/read.h"

namespace quil::bridge {
namespace {

tl::expected<size_t, PipeError> from_socket(const tl::expected<size_t, local::SocketError>& r) {
  if (!r) return tl::unexpected(PipeError{PipeError::Kind::system, r.error().code});
  return *r;
}

}  // namespace

AgentPipe::AgentPipe(local::LocalStream stream)
    : s_(std::make_shared<local::LocalStream>(std::move(stream))) {}

tl::expected<size_t, PipeError> AgentPipe::io(bool read, void* buf, uint32_t len) const {
  if (!s_) return tl::unexpected(PipeError{PipeError::Kind::system, EBADF});
  return from_socket(read ? s_->read_some(buf, len) : s_->write_some(buf, len));
}

tl::expected<size_t, PipeError> AgentPipe::write_two(std::string_view text, std::string_view tail) const {
  if (!s_) return tl::unexpected(PipeError{PipeError::Kind::system, EBADF});
  return from_socket(s_->write_two(text.data(), text.size(), tail.data(), tail.size()));
}

void AgentPipe::shutdown() const {
  if (s_) s_->shutdown();
}

tl::expected<void, PipeError> agent_pipe_write_all(const AgentPipe& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size(), std::numeric_limits<uint32_t>::max()));
    auto n = pipe.io(false, const_cast<char*>(bytes.data()), chunk);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return tl::unexpected(PipeError{PipeError::Kind::write_zero, 0});
    bytes.remove_prefix(*n);
  }
  return {};
}

tl::expected<void, PipeError> agent_pipe_write_line(const AgentPipe& pipe, std::string_view line) {
  // The line and its newline go out in one call where the system takes them whole; what is left
  // of a partial write follows piece by piece.
  auto n = pipe.write_two(line, "\n");
  if (!n) return tl::unexpected(n.error());
  if (*n == 0) return tl::unexpected(PipeError{PipeError::Kind::write_zero, 0});
  size_t done = *n;
  if (done < line.size()) {
    if (auto r = agent_pipe_write_all(pipe, line.substr(done)); !r) return r;
    done = line.size();
  }
  if (done == line.size()) return agent_pipe_write_all(pipe, "\n");
  return {};
}

tl::expected<size_t, PipeError> PipeLineReader::read_line(std::string& text) {
  const size_t start = text.size();
  bool discarding = false;
  for (;;) {
    if (pos_ < filled_) {
      const char* from = buf_.data() + pos_;
      const void* nl = std::memchr(from, '\n', filled_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : filled_ - pos_;
      if (!discarding) text.append(from, take);
      pos_ += take;
      // The line's own bytes, its newline not counted: past the limit, what came is let go and the
      // rest is only read past.
      if (!discarding && text.size() - start - (nl ? 1 : 0) > max_line_) {
        discarding = true;
        text.resize(start);
        text.shrink_to_fit();
      }
      if (nl) break;
    }
    if (!pipe_) return tl::unexpected(PipeError{PipeError::Kind::system, EBADF});
    auto n = pipe_.io(true, buf_.data(), static_cast<uint32_t>(buf_.size()));
    if (!n) {
      text.resize(start);
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    pos_ = 0;
    filled_ = *n;
  }
  if (discarding) return tl::unexpected(PipeError{PipeError::Kind::too_long, 0});
  if (!json::is_valid_utf8(std::string_view(text).substr(start))) {
    text.resize(start);
    return tl::unexpected(PipeError{PipeError::Kind::invalid_data, 0});
  }
  return text.size() - start;
}

tl::expected<std::optional<std::string>, PipeError> PipeLineReader::next_line() {
  std::string line;
  auto n = read_line(line);
  if (!n) return tl::unexpected(n.error());
  if (*n == 0) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

}  // namespace quil::bridge
