#pragma once
// The person's copy and paste on an X display, through xclip: for the clipboard tests and the demo.
#include <cstdio>
#include <string>

namespace quil::testing {

// The CLIPBOARD text of `display` ("" when there is none, or when its owner does not answer within
// 10 s: xclip itself would wait for ever, and a test should fail rather than hang).
inline std::string xclip_read(const std::string& display) {
  std::string out;
  if (FILE* f = popen(("timeout 10 xclip -selection clipboard -o -display " + display + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// One target of the CLIPBOARD of `display` as bytes ("" as above); TARGETS gives the target names.
inline std::string xclip_read_target(const std::string& display, const std::string& target) {
  std::string out;
  if (FILE* f = popen(("timeout 10 xclip -selection clipboard -o -t '" + target + "' -display " + display +
                       " 2>/dev/null").c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Copies `bytes` on `display` as the one target `target` (image/png, text/uri-list ...).
inline void xclip_copy_as(const std::string& display, const std::string& target, const std::string& bytes) {
  if (FILE* f = popen(("xclip -selection clipboard -t '" + target + "' -i -display " + display + " >/dev/null 2>&1").c_str(),
                      "w")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    pclose(f);
  }
}

// Copies `text` on `display`; xclip keeps serving it in the background until another owner takes it.
inline void xclip_copy(const std::string& display, const std::string& text) {
  if (FILE* f = popen(("xclip -selection clipboard -i -display " + display + " >/dev/null 2>&1").c_str(), "w")) {
    fwrite(text.data(), 1, text.size(), f);
    pclose(f);
  }
}

}  // namespace quil::testing
