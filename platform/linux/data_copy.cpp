#include "quil/platform/data_copy.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace quil::data_copy {
namespace fs = std::filesystem;
namespace {

tl::expected<void, std::string> fail(const fs::path& at, const std::error_code& ec) {
  return tl::unexpected(at.string() + ": " + ec.message());
}

tl::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to);

// One entry: folders (with their permissions), regular files and symbolic links; anything else
// (sockets, pipes) is no data to keep.
tl::expected<void, std::string> copy_entry(const fs::path& src, const fs::file_status& st, const fs::path& dst) {
  std::error_code ec;
  if (fs::is_symlink(st)) {
    fs::copy_symlink(src, dst, ec);
    if (ec) return fail(dst, ec);
  } else if (fs::is_directory(st)) {
    return copy_tree(src, dst);
  } else if (fs::is_regular_file(st)) {
    fs::copy_file(src, dst, ec);
    if (ec) return fail(dst, ec);
    fs::permissions(dst, st.permissions(), ec);
    if (ec) return fail(dst, ec);
  }
  return {};
}

// The entries of `from` into the folder `to`, which exists.
tl::expected<void, std::string> copy_entries(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(it->path(), ec);
    if (auto r = copy_entry(it->path(), st, to / it->path().filename()); !r) return r;
  }
  if (ec) return fail(from, ec);
  return {};
}

tl::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::create_directory(to, from, ec) || ec)
    return fail(to, ec ? ec : std::make_error_code(std::errc::file_exists));
  return copy_entries(from, to);
}

// Whether the folder `to` holds nothing of `from` yet: none of its entries has a name `from` uses.
bool nothing_of(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(to, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code here;
    if (fs::symlink_status(from / it->path().filename(), here).type() != fs::file_type::not_found) return false;
  }
  return !ec;
}

}  // namespace

tl::expected<bool, std::string> copy_once(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return false;
  // A missing path is no error here: a status of "not found" says enough.
  const fs::file_type there = fs::symlink_status(to, ec).type();
  if (there != fs::file_type::not_found && there != fs::file_type::directory) return false;
  if (there == fs::file_type::directory && (fs::equivalent(from, to, ec) || !nothing_of(from, to))) return false;
  fs::path part = to;
  part += ".copying";
  fs::remove_all(part, ec);  // what an earlier, failed copy left
  if (ec) return tl::unexpected(part.string() + ": " + ec.message());
  if (!to.parent_path().empty()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return tl::unexpected(to.parent_path().string() + ": " + ec.message());
  }
  auto copied = copy_tree(from, part);
  // What `to` holds already (another program's files kept there) comes along; the two are swapped
  // in one step, so `to` is whole before and after.
  if (copied && there == fs::file_type::directory) copied = copy_entries(to, part);
  if (!copied) {
    fs::remove_all(part, ec);
    return tl::unexpected(copied.error());
  }
  const int moved = there == fs::file_type::directory
                        ? ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE)
                        : ::rename(part.c_str(), to.c_str());
  if (moved != 0) {
    const std::string why = to.string() + ": " + std::generic_category().message(errno);
    fs::remove_all(part, ec);
    return tl::unexpected(why);
  }
  fs::remove_all(part, ec);  // after a swap: the folder as it was before
  return true;
}

}  // namespace quil::data_copy
