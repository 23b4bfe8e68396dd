// The other computer's listing, as the names of files saved for X11 programs: whatever the listing
// says, no saved part may leave the save folder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clip_files.h"
#include "clip_x11_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<kvx::clip::ClipListEntry> entries;
  int left_out = 0;
  kvx::clip::clip_list_entries(data, size, entries, &left_out);
  std::vector<std::string> parts;
  for (const auto& e : entries) {
    if (!kvx::clip::clip_split_saved_name(e.name, parts)) continue;
    for (const auto& p : parts)
      if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos) __builtin_trap();
  }
  return 0;
}
