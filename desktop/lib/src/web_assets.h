#pragma once
// The front end's files compiled into the program (desktop/lib/web, embedded at build time).
#include <string>
#include <string_view>

#include "quil/platform/shell.h"

namespace quil::desktop {

struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;
  unsigned long size;
};
extern const EmbeddedFile kWebFiles[];
extern const unsigned long kWebFileCount;

// The file of that path ("index.html"); null when the program has none.
const shell::Asset* web_asset(std::string_view path);
// The content type served for a file name.
std::string web_mime_type(std::string_view path);

}  // namespace quil::desktop
