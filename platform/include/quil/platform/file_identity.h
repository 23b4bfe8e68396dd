#pragma once
// Reading files as the session's person: the calling thread's file identity (setfsuid/setfsgid)
// becomes the person's, so a host running as root opens only what that person may open.
// In the place of impersonating the logged-on user's token.
#include <sys/types.h>

#include <optional>

namespace quil::fsid {

struct Person {
  uid_t uid;
  gid_t gid;
};

// The person of this process's login session: its login uid when the system keeps one, else the
// process's own user; none when that user is unknown.
std::optional<Person> session_person();

// Makes the calling thread's file identity the person's; false (errno set) when it did not take.
bool act_as(const Person& p);
// Makes it a user who owns nothing, so that nothing can be read by mistake; false when even that
// fails.
bool act_as_nobody();
// Back to the process's own identity.
void restore();

}  // namespace quil::fsid
