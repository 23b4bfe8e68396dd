#pragma once
// The other computer's copy on this computer's X11 clipboard.
//
// A clipboard offer of the peer becomes a promise (`clip_put_promise`, the data object of
// clip_files.h), and our clipboard window owns CLIPBOARD for it, offering what X11 programs paste:
//   - an offer of pictures only: "image/png", the promise's "PNG" bytes, pulled from the other
//     computer when a program first asks for them;
//   - an offer with files: "text/uri-list" and "x-special/gnome-copied-files". X11 programs paste
//     files by their paths, so the first such request saves the whole offer into a fresh folder of
//     the person's own (mode 0700 under the save root), read through the promise's item streams as a
//     paste target of the shell would (descriptor, then each file as a stream of at most its listed
//     size, inside one asynchronous operation so the other side hears the paste begin and end); the
//     answer lists the saved top-level items as file URIs. Later requests answer the same URIs. A
//     save that fails or passes its deadline is removed and answered with a refusal; the next
//     request tries again;
//   - the offer's text, when it has one, as UTF8_STRING;
//   - the password managers' mark ("x-kde-passwordManagerHint" = "secret"): clipboard histories
//     leave the promise alone, and this process's other clipboard thread does not announce it back.
// With a way to post to the clipboard thread (`post`), a save runs on a worker thread of its own:
// the requests for the files are held (x11_clipboard.h) and answered when it ends, and the clipboard
// thread serves texts, offers and other requests meanwhile. Without one, and for the picture, values
// are made inside the request. The picture pull is bounded by the promise's own 20 s; a save by
// `save_deadline_ms` in all (10 minutes unless set; each read by the item stream's 120 s). A program
// that stops waiting earlier finds the saved files at its next paste. The save acts as the person
// (`act`) from the first folder it makes to its last file, so what it leaves is theirs.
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
#include <functional>
#include <list>
#include <memory>
#include <thread>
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
// The folder of saved pastes in a person's temporary folder.
inline constexpr const char* kClipPasteFolder = "quilmar-clipboard";

struct ClipX11Options {
  std::filesystem::path save_root;        // private per-user folder for saved offers
  // A whole save, from the first request: long enough for a large paste over a slow route, while
  // each read stalls for at most the item stream's 120 s.
  uint32_t save_deadline_ms = kClipSaveDeadlineMs;
  uint64_t (*clock)() = clock_now_us;
  // Runs work on the clipboard thread (false when it is closing). With it a save runs on a worker
  // thread and the requests wait held; without it the save runs inside the request.
  std::function<bool(std::function<void(quil::clip::X11Clipboard&)>)> post;
  // The save's files are made as this user: 1 before the first folder, 0 after the last file.
  ClipActAsUser act = nullptr;
  void* act_context = nullptr;
  // The save root when `save_root` is empty, asked at each save; "" when there is none (no save).
  std::function<std::filesystem::path()> save_root_now;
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

// A whole save of a promise's files (the data object of clip_files.h) into a fresh private folder
// under the options' save root, as the first request for the files makes it (above): the folder and
// the saved top-level items as file URIs, or not ok (nothing is left then). Counted in `counts`. A
// save that fails, also before it began (no save root, no folder), tells the offering side so.
struct ClipSaved {
  bool ok = false;
  std::string folder;
  std::vector<std::string> uris;
};
ClipSaved clip_save_promise(quil::ole::DataObject& obj, const ClipX11Options& options, ClipX11Counts* counts);
// Whether such a save could begin now: the save root, its private folder and a folder of the save's
// own in it can be made, as the person (the options' act switch). The trial folder is removed.
bool clip_save_can_begin(const ClipX11Options& options);

// The files of a data object as a text/uri-list (lines ended by CR LF) for a program they are dropped
// on: the paths of its CF_HDROP, or else its promised files saved as above (the save then lasts as
// long as the other side takes to send them). "" when it has neither or the save failed.
std::string clip_uri_list_of(quil::ole::DataObject& obj, const ClipX11Options& options);

class ClipX11Bridge {
 public:
  explicit ClipX11Bridge(ClipX11Options options);
  ~ClipX11Bridge();
  ClipX11Bridge(const ClipX11Bridge&) = delete;
  ClipX11Bridge& operator=(const ClipX11Bridge&) = delete;

  // The offer as a promise through `h` and our window owning CLIPBOARD for it: 0, or -1 (the previous
  // promise then stays). An offer with files is refused while there is no save root (a host running as
  // root with nobody at the console): a paste could never save them.
  int put(quil::clip::X11Clipboard& cb, ClipHolder* h, const TransferOffer& offer);
  // Takes back the current promise when it was made through `h` (or any, for none).
  void revoke(quil::clip::X11Clipboard& cb, ClipHolder* h);
  // The saved folder of the current promise ("" until saved).
  std::string saved_folder() const;
  const ClipX11Counts& counts() const { return counts_; }

 private:
  struct Promise;
  using Saved = ClipSaved;
  struct Worker;
  std::optional<std::string> render(Promise& p, const std::string& target);
  bool hold(const std::shared_ptr<Promise>& p, const std::string& target, uint64_t ticket);
  void finish(quil::clip::X11Clipboard& cb, const std::weak_ptr<Promise>& weak, const Saved& saved);
  Saved save(quil::ole::DataObject& obj);

  ClipX11Options options_;
  std::shared_ptr<Promise> current_;
  ClipX11Counts counts_;
  std::list<Worker> workers_;  // clipboard thread; joined when done and at the end
};

// This computer's copy as the announcement reads it, but the text (the caller reads that as it
// always has) and copies our window owns (the caller leaves those out).
ClipCopied clip_read_copied(quil::clip::X11Clipboard& cb, int timeout_ms);

}  // namespace kvx::clip
