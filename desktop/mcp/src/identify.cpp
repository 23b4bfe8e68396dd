// Who is at the other end of the agent pipe: the same user, a parent that was started before the
// bridge (so its id cannot name a newer process), and the AI-client application among the
// bridge's ancestors.
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "quil/agent/recognition.h"
#include "quil/agent/server.h"
#include "quil/base/json/lossy.h"
#include "quil/platform/process.h"

namespace quil::agent {

namespace {

std::string read_proc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<uint32_t> proc_session(pid_t pid) {
  const std::string text = read_proc(pid, "sessionid");
  if (text.empty()) return std::nullopt;
  try {
    return static_cast<uint32_t>(std::stoul(text));
  } catch (...) {
    return std::nullopt;
  }
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy(std::string_view s) { return json::lossy_utf8(s); }

}  // namespace

std::optional<ProcStat> proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string text = read_proc(pid, "stat");
  // The program's name sits in parentheses and may hold anything, ")" included: read after the last.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  // fields[0] is the state (field 3); the parent is field 4, the start time field 22.
  if (fields.size() < 20) return std::nullopt;
  try {
    return ProcStat{static_cast<pid_t>(std::stol(fields[1])), std::stoull(fields[19])};
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> proc_command_line(pid_t pid) {
  const std::string text = read_proc(pid, "cmdline");
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\0', i);
    if (j == std::string::npos) j = text.size();
    args.push_back(lossy(std::string_view(text).substr(i, j - i)));
    i = j + 1;
  }
  return args;
}

std::optional<pid_t> proc_trusted_parent(pid_t pid) {
  auto self = proc_stat(pid);
  if (!self || self->ppid == 0) return std::nullopt;
  auto parent = proc_stat(self->ppid);
  // Start times tick every 10 ms, so a parent and a child started in one tick share one: "no later"
  // is the test. Reading the parent again catches an id that was reused between the two reads.
  if (!parent || parent->start > self->start) return std::nullopt;
  auto again = proc_stat(self->ppid);
  auto self_again = proc_stat(pid);
  if (!again || again->start != parent->start || !self_again || self_again->ppid != self->ppid) return std::nullopt;
  return self->ppid;
}

std::optional<PeerInfo> pipe_identify_client(pid_t pid, std::optional<uid_t> uid) {
  // A client whose user cannot be read is refused: only this user's own programs are served.
  if (!uid || *uid != ::geteuid() || pid <= 0) return std::nullopt;
  auto parent = proc_trusted_parent(pid);
  if (!parent) return std::nullopt;
  auto parent_path = proc::image_path(*parent);
  if (!parent_path || parent_path->empty()) return std::nullopt;
  auto theirs = proc_session(pid);
  auto ours = proc_session(::getpid());
  if (!theirs || !ours || *theirs != *ours) return std::nullopt;

  PeerInfo info;
  info.path = lossy(parent_path->native());
  // Process ids 0 and 1 are the kernel's and init's: never an AI client.
  pid_t at = *parent;
  for (int examined = 0; examined < kMaxAncestors && at >= 2; ++examined) {
    auto image = proc::image_path(at);
    if (!image) break;
    if (auto key = client_from_exe_path(lossy(image->native()), proc_command_line(at))) {
      info.client = std::move(key);
      break;
    }
    auto up = proc_trusted_parent(at);
    if (!up) break;
    at = *up;
  }
  return info;
}

}  // namespace quil::agent
