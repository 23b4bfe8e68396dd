#pragma once
// The other computer's copy on this computer's X11 clipboard.
//
// A clipboard offer of the peer becomes a promise (`clip_put_promise`, the data object of
// clip_files.h), and our clipboard window owns CLIPBOARD for it, offering what X11 programs paste:
//   - an offer of pictures only: "image/png", the promise's "PNG" bytes, pulled from the other
//     computer when a program first asks for them;
//   - an offer with files: "text/uri-list" and "x-special/gnome-copied-files". X11 programs paste
//     files by their paths, so the first such request saves the whole offer into a fresh folder of
//     this user's own (mode 0700 under `save_root`), read through the promise's item streams as a
//     paste target of the shell would (descriptor, then each file as a stream, inside one
//     asynchronous operation so the other side hears the paste begin and end); the answer lists the
//     saved top-level items as file URIs. Later requests answer the same URIs. A save that fails or
//     passes its deadline is removed and answered with a refusal; the next request tries again;
//   - the offer's text, when it has one, as UTF8_STRING;
//   - the password managers' mark ("x-kde-passwordManagerHint" = "secret"): clipboard histories
//     leave the promise alone, and this process's other clipboard thread does not announce it back.
// The values are made on the clipboard thread inside its pump; while a pull runs that thread serves
// nothing else (see x11_clipboard.h): texts and offers from the other side, and other programs'
// requests, wait until it ends. The picture pull is bounded by the promise's own 20 s; a save by
// `save_deadline_ms` in all (10 minutes unless set; each read by the item stream's 120 s). A program
// that stops waiting earlier finds the saved files at its next paste.
//
//   ClipX11Bridge bridge({places::user_temp_dir() / "quilmar-clipboard"});
//   bridge.put(cb, holder, offer);      // clipboard thread; replaces the previous promise
//   bridge.revoke(cb, holder);          // the session went: the promise and the ownership go
//
// Reading this computer's copy: `clip_read_copied` turns the owner's targets into what
// `clip_announce_copied_files` announces: a text/uri-list with file URIs is a file list, else
// "image/png" a picture. The caller adds the text.
//
// Not thread-safe: one bridge per clipboard thread, used on that thread only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clip_announce.h"
#include "clip_files.h"
#include "korvex/engine.h"
#include "quil/platform/x11_clipboard.h"

namespace kvx::clip {

inline constexpr const char* kTargetPng = "image/png";
inline constexpr const char* kTargetUriList = "text/uri-list";
inline constexpr const char* kTargetCopiedFiles = "x-special/gnome-copied-files";

// An offer of the other computer kept past its callback (a TransferOffer is valid only during it).
class ClipOwnedOffer {
 public:
  explicit ClipOwnedOffer(const TransferOffer& o);
  // The offer as the clipboard objects read it; valid until the next call or the end of this object.
  const TransferOffer& view();
  uint32_t number() const { return offer_.offer; }

 private:
  TransferOffer offer_{};
  std::string text_;
  std::vector<std::string> names_;
  std::vector<TransferOfferItem> items_;
};

inline constexpr uint32_t kClipSaveDeadlineMs = 600'000;

struct ClipX11Options {
  std::filesystem::path save_root;        // private per-user folder for saved offers
  // A whole save, from the first request: long enough for a large paste over a slow route, while
  // each read stalls for at most the item stream's 120 s.
  uint32_t save_deadline_ms = kClipSaveDeadlineMs;
  uint64_t (*clock)() = clock_now_us;
};

// What the bridge has done (written on the clipboard thread, read anywhere).
struct ClipX11Counts {
  std::atomic<uint32_t> promises{0};
  std::atomic<uint32_t> pictures_served{0};
  std::atomic<uint32_t> saves{0};
  std::atomic<uint32_t> saves_failed{0};
};

// A descriptor's name (parts joined with backslashes) as UTF-8 path parts. Refused (false): a name
// that is not UTF-16, an empty part, ".", "..", or a slash inside a part.
bool clip_split_saved_name(const std::u16string& name, std::vector<std::string>& parts);

class ClipX11Bridge {
 public:
  explicit ClipX11Bridge(ClipX11Options options);
  ~ClipX11Bridge();
  ClipX11Bridge(const ClipX11Bridge&) = delete;
  ClipX11Bridge& operator=(const ClipX11Bridge&) = delete;

  // The offer as a promise through `h` and our window owning CLIPBOARD for it: 0, or -1 (the previous
  // promise then stays).
  int put(quil::clip::X11Clipboard& cb, ClipHolder* h, const TransferOffer& offer);
  // Takes back the current promise when it was made through `h` (or any, for none).
  void revoke(quil::clip::X11Clipboard& cb, ClipHolder* h);
  // The saved folder of the current promise ("" until saved).
  std::string saved_folder() const;
  const ClipX11Counts& counts() const { return counts_; }

 private:
  struct Promise;
  std::optional<std::string> render(Promise& p, const std::string& target);
  bool save(Promise& p);

  ClipX11Options options_;
  std::shared_ptr<Promise> current_;
  ClipX11Counts counts_;
};

// This computer's copy as the announcement reads it, but the text (the caller reads that as it
// always has) and copies our window owns (the caller leaves those out).
ClipCopied clip_read_copied(quil::clip::X11Clipboard& cb, int timeout_ms);

}  // namespace kvx::clip
