#pragma once
// Saving an offer of the peer into a folder: names made valid and unique, ".part" files renamed
// into place without replacing anything. The path functions are plain so tests can drive them.
#include <string>

namespace kvx {

// The n-th candidate of a name: the name itself for n = 1, else "stem (n).ext" (folders and names
// whose only '.' is the first character have no extension).
std::string fx_candidate_name(const std::string& name, int n, bool is_folder);
// Makes a new folder, or a new "<name>.part" file open for writing (fd out), under the first free
// candidate; returns its path (without ".part"), or "" when none of 9999 could be made.
std::string fx_create_unique(const std::string& folder, const std::string& name, bool is_folder, int* fd);
// Renames "<path>.part" to path, or to the first free " (n)" candidate, never replacing anything;
// returns the path used, or "".
std::string fx_finish_part(const std::string& path);
// The same inside the folder open as `dir` (names, not paths, in and out): what the save jobs use,
// so that nothing they make is reached through a link put in place meanwhile.
std::string fx_create_unique_at(int dir, const std::string& name, bool is_folder, int* fd);
std::string fx_finish_part_at(int dir, const std::string& name);

}  // namespace kvx
