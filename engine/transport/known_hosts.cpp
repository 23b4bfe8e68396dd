#include "known_hosts.h"

#include <cstdio>
#include <cstring>

#include "log.h"

namespace kvx {

int known_hosts_check(const char* data_dir, uint64_t host_id, const uint8_t key[32]) {
  if (host_id == 0) return 0;  // hosts without a numeric id are never pinned here
  char path[512];
  if (std::snprintf(path, sizeof path, "%s/known_hosts", data_dir ? data_dir : "") < 0) return 0;
  char text[65];
  for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", key[i]);

  bool needs_line_end = false;
  if (FILE* f = file_open_utf8(path, "r")) {
    unsigned long long id = 0;
    char stored[80];
    int verdict = 1;  // 1: no line for this id yet
    while (std::fscanf(f, "%llu %79s", &id, stored) == 2) {
      if (id == host_id) {
        verdict = std::strcmp(stored, text) == 0 ? 0 : -1;
        break;
      }
    }
    // A last line without its line end (edited by hand) would swallow the line appended below and
    // turn that host's key into a different text.
    if (verdict == 1 && std::fseek(f, -1, SEEK_END) == 0) needs_line_end = std::fgetc(f) != '\n';
    std::fclose(f);
    if (verdict != 1) return verdict;
  }
  if (FILE* f = file_open_utf8(path, "a")) {
    std::fprintf(f, "%s%llu %s\n", needs_line_end ? "\n" : "", static_cast<unsigned long long>(host_id), text);
    std::fclose(f);
  }
  return 0;
}

}  // namespace kvx
