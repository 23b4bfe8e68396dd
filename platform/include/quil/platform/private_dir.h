#pragma once
// Folders that belong to one user alone: the folder of a user's pipes and the folders where a
// program leaves files for that user. On Windows the user's own profile folders give this; on Linux
// the folder is made with mode 0700 and, when it was already there, checked: a link, a file, or a
// folder of another user is refused (never used, never changed); a folder of this user that others
// may enter is closed to them (mode 0700). "This user" is whose files the calling thread makes: the
// process's user, or the person a root thread acts as (file_identity.h), who then owns what is made.
#include <filesystem>

#include <tl/expected.hpp>

namespace quil::files {

// Makes `dir` (and its missing parents, each with mode 0700) and checks it as above. The error is an
// errno: ELOOP for a link, ENOTDIR for another kind of file, EPERM for another user's folder.
tl::expected<void, int> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quil::files

namespace quil::files {

// A folder for secrets of the machine: made (with its parents) and checked as ensure_private_dir does,
// then closed to everyone but its owner: mode 0700 and every POSIX ACL entry (access and default)
// removed, so nothing granted earlier survives. Never follows a link. The error is an errno.
tl::expected<void, int> protect_private_dir(const std::filesystem::path& dir);

}  // namespace quil::files
