#pragma once
// A program that leaves a data folder it used to share with another takes a copy of it once, so that
// what it kept there (its identity and keys, its settings) stays its own.
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quil::data_copy {

// Copies the folder `from` to `to` once: when `to` does not exist yet, or holds nothing of `from` yet
// (none of its entries has a name `from` uses: another program's files kept there stay, beside the
// copy). Copied are folders (with their permissions), regular files and symbolic links; anything else
// (sockets, pipes) is left out. The copy is made in a sibling folder (`to` with ".copying" added) and
// renamed into place (swapped with `to` when that exists), so that `to` never stands half-copied and
// a failed copy is tried again on the next start; `from` is only read. Gives true when it copied,
// false when there was nothing to do; the error names the cause.
tl::expected<bool, std::string> copy_once(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quil::data_copy
