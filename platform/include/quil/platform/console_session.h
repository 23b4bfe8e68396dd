#pragma once
// Who sits at the console. The host worker opens its pipe to that user and follows them when they
// change. Answers come, in this order, from:
//   - an override file named by QUIL_CONSOLE_USER_FILE (tests): a decimal uid, or nothing for
//     "nobody"; a missing file also means nobody;
//   - logind's seat0 record, when logind runs (/run/systemd/seats/seat0, its ACTIVE_UID line);
//   - the owner of the console display's X server (the uid its socket reports, SO_PEERCRED).
//
//   ConsoleWatch w;                        // change notices where the source can give them
//   poll({w.fd(), POLLIN}, 2000);          // wakes early on a change; the 2 s re-check stays
//   w.drain();  auto uid = console_user();
#include <sys/types.h>

#include <optional>

namespace quil::console {

std::optional<uid_t> console_user();

// An inotify descriptor over the folder of whatever source answers; -1 when none can be watched.
// A wake-up only says "look again": the caller asks console_user() and compares.
class ConsoleWatch {
public:
  ConsoleWatch();
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;
  int fd() const { return fd_; }
  // Reads away the pending notices.
  void drain() const;

private:
  int fd_ = -1;
};

}  // namespace quil::console
