#pragma once
// Files that must never be seen half-written: stores and key files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quil {

struct FileError {
  int code = 0;          // errno of the failing step (0 when there is none)
  std::string message;   // "<step> <path>: <system text>"
};

// Writes the bytes to "<path>.tmp" (created with `mode`, never through a link), flushes them,
// renames it over `path` and flushes the folder, so a crash leaves either the old or the new file.
tl::expected<void, FileError> write_file_atomic(const std::string& path, std::span<const uint8_t> bytes,
                                                unsigned mode = 0644);
tl::expected<void, FileError> write_file_atomic(const std::string& path, std::string_view text,
                                                unsigned mode = 0644);

enum class CreateResult { created, exists };
// Like write_file_atomic, but never replaces a file that is already there: the bytes are written to a
// private temporary name and linked into place. When another writer got there first the answer is
// `exists` and that writer's file stays.
tl::expected<CreateResult, FileError> create_file_atomic(const std::string& path, std::span<const uint8_t> bytes,
                                                         unsigned mode = 0600);

// Reads a whole file, refusing one larger than `max_bytes`. nullopt-like error code ENOENT when absent.
tl::expected<std::vector<uint8_t>, FileError> read_file(const std::string& path, size_t max_bytes = 64u << 20);

// Creates every missing folder of `dir` (like mkdir -p). Existing folders are fine.
tl::expected<void, FileError> make_dirs(const std::string& dir, unsigned mode = 0755);

}  // namespace quil
