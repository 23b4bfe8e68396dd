#pragma once
// Announcing what was copied (or dragged) on this computer as a transfer offer: nothing is sent until
// the other side pulls.
//
// The clipboard thread reads its clipboard into a `ClipCopied` (a file list from text/uri-list, or a
// picture) and calls `clip_announce_copied_files` on every change. Each call withdraws the offer of
// the previous clipboard announcement first: what was copied before stays pullable only while it is
// on the clipboard. Paths are read between the act-as-user switch's 1 and 0, so a host running as
// root reads them as the session's person.
//
//   ClipAnnouncer state;                        // one per side, on its clipboard thread
//   ClipCopied c; c.has_file_list = true; c.paths = clip_paths_of_uri_list(uris);
//   int r = clip_announce_copied_files(state, link, c, nullptr, nullptr);   // 1 announced, 0 none, -1
#include <cstdint>
#include <string>
#include <vector>

#include "korvex/engine.h"

namespace kvx::clip {

inline constexpr int kClipMaxAnnounced = 4096;

// The offering side of the endpoint (ep_fx_ready, ep_fx_set_items, ep_fx_announce, ep_fx_cancel_offer).
struct ClipOfferLink {
  virtual ~ClipOfferLink() = default;
  virtual int fx_ready() = 0;
  virtual uint32_t set_items(const TransferItemSpec* items, int32_t count) = 0;
  virtual int announce(uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y) = 0;
  virtual void cancel_offer(uint32_t offer) = 0;
};

// Called with 1 before paths are read and 0 after.
using ClipActAsUser = int (*)(void* context, int on);

struct ClipCopied {
  bool has_file_list = false;      // a file list is on the clipboard
  std::vector<std::string> paths;  // what it gave (empty when it could not be read)
  std::string picture_format;      // "PNG", "DIBV5", "DIB", or empty when no picture
  std::vector<uint8_t> picture;
  std::string text;
};

struct ClipAnnouncer {
  uint32_t clipboard_offer = 0;  // the offer of the last clipboard announcement, withdrawn at the next
};

// 1 announced, 0 nothing to announce, -1 failure.
int clip_announce_copied_files(ClipAnnouncer& state, ClipOfferLink& link, const ClipCopied& copied,
                               ClipActAsUser act, void* act_context);

// Item specs for paths (at most `max`): unreadable paths and symbolic links are left out; folders have
// size 0. Each spec owns a copy of its path (released by the transfer engine).
int clip_collect_drop_files(const std::vector<std::string>& paths, std::vector<TransferItemSpec>& specs, int* folders,
                            uint64_t* bytes);

// Files caught while dragged out of the picture (kind 3), dropped on it (2) or dragged over it (4):
// announced at once, withdrawn when the announcement fails. 0 or -1; the offer number in *offer.
// `items` and `bytes` (may be null) get the files and folders announced and their size.
int clip_announce_drag(ClipOfferLink& link, const std::vector<std::string>& paths, uint32_t kind, int32_t x, int32_t y,
                       ClipActAsUser act, void* act_context, uint32_t* offer, int* items = nullptr,
                       uint64_t* bytes = nullptr);

// text/uri-list: the local paths of its file URIs (others, and comments, left out), percent-decoded.
std::vector<std::string> clip_paths_of_uri_list(const std::string& text);
// A path as a file URI (reserved bytes percent-encoded).
std::string clip_uri_of_path(const std::string& path);

// A picture file offered as a picture: read whole under the checked-path rules of file offers (no
// symbolic link anywhere on the path, no hidden parts, a plain file of 1 byte to 64 MiB).
struct ClipPictureBlock;
ClipPictureBlock* clip_file_picture_read(const std::string& path);
// One offered item of kind picture named "image.png" for it (the item owns the block).
TransferItemSpec clip_file_picture_spec(ClipPictureBlock* block);

}  // namespace kvx::clip
