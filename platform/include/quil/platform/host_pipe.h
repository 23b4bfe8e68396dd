#pragma once
// The host worker's pipe as a Unix-domain socket that more than its owner may open. The socket file
// belongs to the console user (else the worker's own user) and to the administrators' group, with
// mode 0660, so only those can connect at all; at accept the peer's uid and groups (SO_PEERCRED,
// SO_PEERGROUPS) are checked again against the same rule, so a socket file reached some other way
// admits nobody else.
//
//   Administrators: uid 0, or a member of the admin group (QUIL_ADMIN_GROUP, default "sudo"). A member
//   counts whether or not the client runs elevated, as a filtered administrator token counts.
//
//   auto l = HostPipeListener::listen(places::host_pipe(), console_user());
//   if (l->wait(2000, watch_fd) == Wait::client) if (auto c = l->accept()) ... c->peer.is_admin ...
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "quil/platform/local_socket.h"

namespace quil::local {

// The admin group's id; none when the group does not exist here (then only uid 0 is an administrator).
std::optional<gid_t> admin_group();

struct PeerIdentity {
  uid_t uid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;  // the peer's primary and supplementary groups
  bool is_admin = false;
};

// The rule, on its own: the console user (when there is one), the worker's own user, and
// administrators may connect.
bool host_pipe_admits(const PeerIdentity& peer, std::optional<uid_t> console_uid, uid_t worker_uid);
bool is_administrator(uid_t uid, const std::vector<gid_t>& groups, std::optional<gid_t> admin_gid);

struct HostPipeClient {
  LocalStream stream;
  PeerIdentity peer;
};

class HostPipeListener {
public:
  // Makes the socket for `console_uid` (none: the worker's own user owns it). Changing the owner
  // needs root; when the worker is not root the socket stays its own, with the group and mode set
  // as far as the system allows.
  static tl::expected<HostPipeListener, SocketError> listen(const std::filesystem::path& path,
                                                            std::optional<uid_t> console_uid);

  enum class Wait { client, timeout, woken, failed };
  // Waits up to `timeout_ms` for a client; `wake_fd` (or -1) ends the wait early when readable.
  Wait wait(int timeout_ms, int wake_fd) const;
  // Takes the waiting client and checks it. A refused client is closed here; the error is EACCES.
  tl::expected<HostPipeClient, SocketError> accept() const;

  std::optional<uid_t> console_uid() const { return console_uid_; }

private:
  LocalListener listener_;
  std::optional<uid_t> console_uid_;
};

}  // namespace quil::local
