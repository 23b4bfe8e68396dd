#pragma once
// Reading and writing the files of the worker's state folder. A read tells a missing file apart
// from one that cannot be read (text that is not UTF-8 counts as unreadable); a write goes through
// a temporary file and a rename, so a failed write leaves the old file in place.
//
// A store that does not read whole is kept: the reader copies bytes that are not UTF-8 to
// "<name>.damaged" itself, and a loader whose record does not read calls state_keep_damaged, so a
// later save can never overwrite the only copy. The store stays in place (a loader that refuses it
// keeps refusing it until it is written anew).
#include <optional>
#include <string>
#include <string_view>

namespace quil::host {

struct StateRead {
  bool missing = false;             // no such file (or folder)
  std::optional<std::string> text;  // the whole file as UTF-8 text; none when missing or unreadable
};

std::string state_path(const std::string& folder, std::string_view name);
StateRead state_read_text(const std::string& folder, std::string_view name);
bool state_write_atomic(const std::string& folder, std::string_view name, std::string_view text);
// Keeps `bytes`, what a store held when it did not read whole, as "<name>.damaged" and logs it.
void state_keep_damaged(const std::string& folder, std::string_view name, std::string_view bytes);

}  // namespace quil::host
