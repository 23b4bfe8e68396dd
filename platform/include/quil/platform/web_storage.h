#pragma once
// The desktop shell's web view keeps each page origin's local storage in one SQLite file (table
// ItemTable: key, value) in the folder "localstorage" below the web view's data folder. Two programs
// that shared one data folder part here: the entries of one of them move to a data folder of its own.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::web_storage {

// The web view's data folder named `name`: below $XDG_DATA_HOME (absolute), else ~/.local/share.
std::filesystem::path data_folder(std::string_view name);
// Its cache folder: below $XDG_CACHE_HOME (absolute), else ~/.cache.
std::filesystem::path cache_folder(std::string_view name);

// Moves the local-storage entries whose keys begin with `prefix` from the data folder `from` to the
// data folder `to`, for each origin's file of `from`, once, before either web view runs:
// - an origin that `to` has no file of yet and whose entries in `from` include one of `prefix` gets
//   a copy of the whole file (its other entries too, which the program used while it shared them);
// - then, wherever `to` has the origin's file, the `prefix` entries leave `from` for it, in one
//   transaction: those the file lacks are added (its own are newer and stay), e.g. where the agent
//   edition's web view made the file after a move that failed.
// A copy is made under another name and renamed into place, so that a failed move leaves `to`
// without the file and is tried again on the next start; nothing leaves `from` before the copy
// stands. Gives the number of entries that left `from`; the error names the file and the cause.
tl::expected<size_t, std::string> move_entries(const std::filesystem::path& from, const std::filesystem::path& to,
                                               std::string_view prefix);

}  // namespace quil::web_storage
