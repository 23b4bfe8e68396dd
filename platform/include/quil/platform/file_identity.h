#pragma once
// Reading files as the session's person: the calling thread's file identity (setfsuid/setfsgid) and
// its supplementary groups become the person's, so a host running as root opens only what that person
// may open. In the place of impersonating the logged-on user's token.
//
//   if (!fsid::act_as_session_person()) ...   // the person at the console, else nobody
//   ... open and read ...
//   fsid::restore();                           // this thread's own identity and groups again
#include <sys/types.h>

#include <optional>
#include <vector>

namespace quil::fsid {

struct Person {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups, the primary one among them
};

// The person at the console (console_session.h): a host started by the service runs as root for
// whoever sits there, so neither its login uid nor its own user says who that is. None when nobody
// sits at the console or the user is unknown.
std::optional<Person> session_person();

// Makes the calling thread's file identity and supplementary groups the person's; false (errno set)
// when it did not take. A process that is not root can only be itself: that "takes" without change.
bool act_as(const Person& p);
// Makes it a user who owns nothing and is in no group of anyone's, so that nothing private can be
// read by mistake; false when even that fails.
bool act_as_nobody();
// The session's person when there is one and the switch takes, else nobody: false when neither took.
bool act_as_session_person();
// Back to the process's own identity, and the groups the thread had before acting.
void restore();

// Who a read "as the person" reads as: a root process switches; any other can only be itself, which
// is the person at the console, or another user (nobody sits there, or someone else does).
enum class OwnReads { switches, the_person, another_user };
OwnReads own_reads();

}  // namespace quil::fsid
