#pragma once
// Files and pictures of the other computer on this computer's clipboard, promised and pulled only
// when a program pastes them.
//
// When the peer announces a clipboard offer, the clipboard thread puts a promise on the clipboard:
// a `ClipDataObject` (the simulated OLE data object of platform/ole.h) that lists the offer's items
// in the shell's formats and renders their bytes on demand through the transfer engine's receive
// streams. A paste target reads the file descriptor, then each file as an item stream
// (`ClipItemStream`: Read, Seek, CopyTo) or whole; a picture-only offer gives PNG, CF_DIBV5, CF_DIB.
//
//   ClipHolder* h = clip_holder_new(&link);          // link: the endpoint's transfer functions
//   clip_put_promise(h, offer);                      // clipboard thread
//   ... a program pastes: GetData(FileGroupDescriptorW), GetData(FileContents, index k, ISTREAM)
//   clip_revoke_promise(h);  clip_holder_clear(h);  clip_holder_wait_idle(h);  clip_holder_release(h);
//
// Locks: the holder's lock is held only to take, give back or clear the link; link calls run
// outside it. A data object's list lock serialises the list load and the picture pull; its format
// lock guards the formats stored by SetData. The copy counter is atomic.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvex/engine.h"
#include "quil/platform/ole.h"

namespace kvx::clip {

using quil::ole::HRESULT;

// What the clipboard objects need of an endpoint (handed in, so tests use two transfer engines).
struct ClipLink {
  virtual ~ClipLink() = default;
  virtual int open_stream(uint32_t offer, uint32_t item, uint64_t start) = 0;
  virtual int64_t read(int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) = 0;
  virtual int close_stream(int32_t stream) = 0;
  virtual uint64_t session_id() = 0;
  // 0 when sent; negative when the session is no longer that one.
  virtual int send_control_to(uint64_t session, const char* name, const char* value) = 0;
  virtual uint64_t now_us() { return clock_now_us(); }
};

// The counted link from clipboard objects to an endpoint.
struct ClipHolder {
  std::mutex lock;
  std::condition_variable cv;
  int32_t refs = 1;
  ClipLink* link = nullptr;
  int32_t uses = 0;
};
ClipHolder* clip_holder_new(ClipLink* link);
void clip_holder_ref(ClipHolder* h);
void clip_holder_release(ClipHolder* h);
ClipLink* clip_holder_take(ClipHolder* h);
void clip_holder_untake(ClipHolder* h);
void clip_holder_clear(ClipHolder* h);
void clip_holder_wait_idle(ClipHolder* h);

// Limits.
inline constexpr uint64_t kClipWholeFileLimit = 268'435'456;  // larger files only as streams
inline constexpr uint64_t kClipPictureLimit = 268'435'456;
inline constexpr uint64_t kClipListLimit = 67'108'864;
inline constexpr int kClipStoredFormats = 8;
inline constexpr size_t kClipMaxPath = 260;
inline constexpr uint64_t kFiletimeEpoch = 116'444'736'000'000'000ull;

// ms since 1970 to FILETIME; 0 stays 0.
uint64_t clip_filetime_of(uint64_t ms);

// One part of a received name made safe for Windows, in place, its length unchanged.
void clip_clean_component(std::u16string& part);

// One entry of the loaded list.
struct ClipListEntry {
  std::u16string name;  // cleaned, parts joined with backslashes, shorter than 260
  bool folder = false;
  uint64_t size = 0;
  uint64_t time = 0;  // ms since 1970, 0 unknown
  int32_t item = 0;
};
// Turns a listing's bytes into entries; false for a malformed listing. `left_out` counts names that
// did not fit.
bool clip_list_entries(const uint8_t* bytes, size_t length, std::vector<ClipListEntry>& out, int* left_out);

// One item's bytes through a receive stream, below `limit`, within `deadline_ms`. Empty optional on
// failure; *came says how many bytes had come.
bool clip_pull_item(ClipHolder* h, uint32_t offer, uint32_t item, uint64_t limit, uint32_t deadline_ms,
                    std::vector<uint8_t>& out);

// FILEGROUPDESCRIPTORW bytes for the entries (one descriptor of room more than the entries, zeroed).
inline constexpr size_t kFileDescriptorSize = 592;
std::vector<uint8_t> clip_file_group_descriptor(const std::vector<ClipListEntry>& entries);

// The paste copy counter: never 0.
uint32_t clip_next_copy_number();
void clip_set_copy_counter(uint32_t value);  // tests: where the counter stands

// A new promise for the offer (the session id is read through the holder now).
std::shared_ptr<quil::ole::DataObject> clip_data_object_new(ClipHolder* h, const TransferOffer& offer);

// The promise on the clipboard: 0 or -1.
int clip_put_promise(ClipHolder* h, const TransferOffer& offer);
int clip_promise_still_ours();
void clip_revoke_promise(ClipHolder* h);
// The current promise (tests and the X11 bridge).
std::shared_ptr<quil::ole::DataObject> clip_current_promise();

// Format numbers, registered once.
struct ClipFormats {
  uint16_t descriptor, contents, drop_effect, png, performed, paste_succeeded, exclude_monitor, history, cloud;
};
const ClipFormats& clip_formats();

}  // namespace kvx::clip
