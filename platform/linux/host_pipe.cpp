#include "quil/platform/host_pipe.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quil::local {
namespace {

std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int round = 0; round < 4; ++round) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

}  // namespace

std::optional<gid_t> admin_group() {
  const char* name = std::getenv("QUIL_ADMIN_GROUP");
  if (!name || !*name) name = "sudo";
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (getgrnam_r(name, &g, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

bool is_administrator(uid_t uid, const std::vector<gid_t>& groups, std::optional<gid_t> admin_gid) {
  if (uid == 0) return true;
  return admin_gid && std::find(groups.begin(), groups.end(), *admin_gid) != groups.end();
}

bool host_pipe_admits(const PeerIdentity& peer, std::optional<uid_t> console_uid, uid_t worker_uid) {
  if (peer.is_admin || peer.uid == worker_uid) return true;
  return console_uid && peer.uid == *console_uid;
}

tl::expected<HostPipeListener, SocketError> HostPipeListener::listen(const std::filesystem::path& path,
                                                                     std::optional<uid_t> console_uid) {
  auto l = LocalListener::listen(path, 1);
  if (!l) return tl::unexpected(l.error());
  const std::string p = path.native();
  const uid_t owner = console_uid ? *console_uid : geteuid();
  const auto group = admin_group();
  // Not root: chown to another user fails, and the file stays the worker's own; that is the
  // narrower choice, never a wider one.
  if (lchown(p.c_str(), geteuid() == 0 ? owner : static_cast<uid_t>(-1),
             group ? *group : static_cast<gid_t>(-1)) != 0 && geteuid() == 0)
    return tl::unexpected(SocketError{errno});
  if (chmod(p.c_str(), 0660) != 0) return tl::unexpected(SocketError{errno});
  HostPipeListener h;
  h.listener_ = std::move(*l);
  h.console_uid_ = console_uid;
  return h;
}

HostPipeListener::Wait HostPipeListener::wait(int timeout_ms, int wake_fd) const {
  pollfd fds[2] = {{listener_.native_handle(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (n < 0) return errno == EINTR ? Wait::timeout : Wait::failed;
  if (n == 0) return Wait::timeout;
  if (fds[0].revents & POLLIN) return Wait::client;
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::failed;
  return Wait::woken;
}

tl::expected<HostPipeClient, SocketError> HostPipeListener::accept() const {
  auto s = listener_.accept();
  if (!s) return tl::unexpected(s.error());
  auto cred = s->peer();
  if (!cred) return tl::unexpected(cred.error());
  HostPipeClient c;
  c.peer.uid = cred->uid;
  c.peer.pid = cred->pid;
  c.peer.groups = peer_groups(s->native_handle());
  c.peer.groups.push_back(cred->gid);
  c.peer.is_admin = is_administrator(c.peer.uid, c.peer.groups, admin_group());
  if (!host_pipe_admits(c.peer, console_uid_, geteuid())) return tl::unexpected(SocketError{EACCES});
  c.stream = std::move(*s);
  return c;
}

}  // namespace quil::local
