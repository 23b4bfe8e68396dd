#include "clip_announce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "clip_log.h"
#include "clip_picture.h"
#include "fx_listing.h"

namespace kvx::clip {

namespace {

TransferItemSpec spec_of(uint32_t kind, const std::string& path, uint64_t size) {
  TransferItemSpec s{};
  s.kind = kind;
  char* copy = strdup(path.c_str());
  s.path = copy;
  s.size = size;
  s.arg = copy;
  s.release = [](void* p) { std::free(p); };
  return s;
}

struct ActAs {
  ClipActAsUser act;
  void* ctx;
  ActAs(ClipActAsUser a, void* c) : act(a), ctx(c) {
    if (act) act(ctx, 1);
  }
  ~ActAs() {
    if (act) act(ctx, 0);
  }
};

}  // namespace

int clip_collect_drop_files(const std::vector<std::string>& paths, std::vector<TransferItemSpec>& specs, int* folders,
                            uint64_t* bytes) {
  *folders = 0;
  *bytes = 0;
  const size_t n = std::min<size_t>(paths.size(), kClipMaxAnnounced);
  for (size_t i = 0; i < n; ++i) {
    struct stat st {};
    // Symbolic links stand for the junctions and links that are left out; unreadable paths too.
    if (lstat(paths[i].c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      specs.push_back(spec_of(1, paths[i], 0));
      ++*folders;
    } else if (S_ISREG(st.st_mode)) {
      specs.push_back(spec_of(0, paths[i], static_cast<uint64_t>(st.st_size)));
      *bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return static_cast<int>(specs.size());
}

int clip_announce_copied_files(ClipAnnouncer& state, ClipOfferLink& link, const ClipCopied& copied, ClipActAsUser act,
                               void* act_context) {
  // A new clipboard content: what the previous announcement offered is no longer copied here.
  if (state.clipboard_offer) {
    link.cancel_offer(state.clipboard_offer);
    state.clipboard_offer = 0;
  }
  if (!link.fx_ready()) {
    if (copied.has_file_list) clip_log("files copied here: the other side takes none yet");
    return 0;
  }
  std::vector<TransferItemSpec> specs;
  int folders = 0;
  uint64_t bytes = 0;
  bool picture = false;
  unsigned listed = 0;
  if (!copied.paths.empty()) {
    listed = static_cast<unsigned>(std::min<size_t>(copied.paths.size(), kClipMaxAnnounced));
    ActAs as(act, act_context);
    clip_collect_drop_files(copied.paths, specs, &folders, &bytes);
  } else {
    if (copied.has_file_list) clip_log("files copied here, but the clipboard did not give their list (%lu): not announced", 0ul);
    if (copied.picture_format.empty() || copied.picture.empty()) return 0;
    auto* block = new ClipPictureBlock{copied.picture, copied.picture_format == "PNG"};
    TransferItemSpec s{};
    s.kind = 2;
    s.name = "image.png";
    s.make_picture = clip_picture_provider;
    s.arg = block;
    s.release = clip_picture_block_free;
    specs.push_back(s);
    picture = true;
    listed = 1;
    bytes += copied.picture.size();
  }
  const int made = static_cast<int>(specs.size());
  const uint32_t offer = made ? link.set_items(specs.data(), made) : 0;  // releases the specs on failure
  if (!made || !offer) {
    clip_log("%u thing(s) copied here, %d of them readable: nothing announced", listed, made);
    return -1;
  }
  const int files = made - folders - (picture ? 1 : 0);
  const int r = link.announce(offer, 1, copied.text.c_str(), 0, 0);
  clip_log("%d file(s), %d folder(s)%s, %.1f MB to the other computer: announced, nothing sent yet%s", files, folders,
           picture ? " and a picture" : "", static_cast<double>(bytes) / 1048576.0, r < 0 ? ", not taken" : "");
  if (r < 0) {
    link.cancel_offer(offer);  // a failed announcement leaves nothing pullable behind
    return -1;
  }
  state.clipboard_offer = offer;
  return 1;
}

int clip_announce_drag(ClipOfferLink& link, const std::vector<std::string>& paths, uint32_t kind, int32_t x, int32_t y,
                       ClipActAsUser act, void* act_context, uint32_t* offer, int* items_out,
                       uint64_t* bytes_out) {
  *offer = 0;
  if (paths.empty()) return -1;
  std::vector<TransferItemSpec> specs;
  int folders = 0;
  uint64_t bytes = 0;
  {
    ActAs as(act, act_context);
    clip_collect_drop_files(paths, specs, &folders, &bytes);
  }
  if (specs.empty()) return -1;
  const int made = static_cast<int>(specs.size());
  const uint32_t n = link.set_items(specs.data(), made);
  const int r = n ? link.announce(n, kind, "", x, y) : -1;
  const char* how = kind == 3 ? "dragged out of" : kind == 4 ? "dragged over" : "dropped on";
  clip_log("%d file(s), %d folder(s), %.1f MB %s the picture: announced%s", made - folders, folders,
           static_cast<double>(bytes) / 1048576.0, how, r < 0 ? ", not taken" : "");
  if (r < 0) {
    if (n) link.cancel_offer(n);
    return -1;
  }
  *offer = n;
  if (items_out) *items_out = made;
  if (bytes_out) *bytes_out = bytes;
  return 0;
}

std::vector<std::string> clip_paths_of_uri_list(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string rest;
    if (line.compare(0, 8, "file:///") == 0)
      rest = line.substr(7);
    else if (line.compare(0, 17, "file://localhost/") == 0)
      rest = line.substr(16);
    else
      continue;  // only local files
    std::string path;
    bool ok = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        path += rest[i];
        continue;
      }
      auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                             : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
      if (i + 2 >= rest.size()) {
        ok = false;
        break;
      }
      const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        ok = false;
        break;
      }
      path += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
    if (ok && !path.empty()) out.push_back(path);
  }
  return out;
}

std::string clip_uri_of_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.~", c))
      out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

ClipPictureBlock* clip_file_picture_read(const std::string& path) {
  const int fd = fx_open_checked(path, path);
  if (fd < 0) return nullptr;
  struct stat st {};
  ClipPictureBlock* block = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kClipMaxPictureFile) {
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (have == bytes.size()) {
      const bool png = clip_is_png(bytes.data(), bytes.size());
      block = new ClipPictureBlock{std::move(bytes), png};
    }
  }
  close(fd);
  return block;
}

TransferItemSpec clip_file_picture_spec(ClipPictureBlock* block) {
  TransferItemSpec s{};
  s.kind = 2;
  s.name = "image.png";
  s.make_picture = clip_file_picture_provider;
  s.arg = block;
  s.release = clip_picture_block_free;
  return s;
}

}  // namespace kvx::clip
