#pragma once
// The host's clipboard thread: announces files and pictures copied on this computer to the viewer as
// a clipboard offer (the text rides in it), else sends the copy as the session's text message; puts
// the viewer's texts, and the viewer's offers as promises (clip_x11_bridge.h), on this computer's
// clipboard and answers "clip-set" for them; answers the viewer's "clip?" with the value it kept.
//
// One per host object, from host start to host stop. The host's callbacks post to it (`post_text`,
// `post_ask`, `post_revoke`); everything else happens on its thread. Sends go through the endpoint's
// public functions, which take the endpoint lock themselves: the thread holds no lock of its own then.
//
//   HostClipboard clip(ep, {&session_up, &clipboard_off, &stopping}, {":5", clock_now_us});
//   if (!clip.start()) ...            // no window: the host answers "failed" and "none" itself
//   clip.post_text("a\nb");           // from the host's text callback
//   clip.post_offer(*offer);          // from the host's offer callback (kind 1)
//   clip.stop();                      // at host stop, before the endpoint goes
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clip_announce.h"
#include "clip_endpoint_link.h"
#include "clip_loop.h"
#include "clip_x11_bridge.h"
#include "korvex/engine.h"

namespace kvx::clip {

struct HostClipFlags {
  const std::atomic<int>* session_up = nullptr;
  const std::atomic<int>* clipboard_off = nullptr;
  const std::atomic<int>* stopping = nullptr;
};

struct HostClipOptions {
  std::string display;                 // "" = $DISPLAY
  uint64_t (*clock)() = clock_now_us;  // the engine clock of the log gate
  int timer_ms = 500;
  // Where the viewer's files are saved when a program here pastes them ("" = clip_paste_root()).
  std::string save_root;
  // Copied paths are read, and pasted files saved, as the session's person between its 1 and 0.
  ClipActAsUser act = nullptr;
  void* act_context = nullptr;
};

// Diagnostics of the thread (written on it, read anywhere).
struct HostClipCounts {
  std::atomic<uint32_t> changes{0};
  std::atomic<uint32_t> with_notice{0};
  std::atomic<int32_t> without_notice{0};
  std::atomic<uint32_t> texts_sent{0};
  std::atomic<uint32_t> texts_set{0};
  std::atomic<uint32_t> offers_announced{0};
  std::atomic<uint32_t> offers_promised{0};
};

class HostClipboard {
 public:
  HostClipboard(Endpoint* ep, HostClipFlags flags, HostClipOptions options);
  ~HostClipboard();
  // Starts the thread and waits at most 2 s for its window; true when it exists.
  bool start();
  // Posts work to the thread; false when there is no window or the post failed.
  bool post_text(const char* text);
  bool post_ask();
  bool post_revoke();
  // The viewer's clipboard offer as a promise here; false when it could not be posted.
  bool post_offer(const TransferOffer& offer);
  // Any other work for the thread (the drag paths' grips, catches and let-gos).
  bool post(std::function<void()> work);
  void stop();
  bool on_this_thread() const { return loop_.on_this_thread(); }
  const HostClipCounts& counts() const { return counts_; }
  const ClipX11Counts& promise_counts() const { return bridge_.counts(); }

 private:
  void on_change(quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c, bool notice);
  void send_change(quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c);
  void set_text(quil::clip::X11Clipboard& cb, const std::string& text);
  void note_unsent(Unsent reason, unsigned long error);
  void send_clip_set(const std::string& value);
  void put_offer(quil::clip::X11Clipboard& cb, const ClipOwnedOffer& offer);
  void revoke(quil::clip::X11Clipboard& cb);

  Endpoint* ep_;
  HostClipFlags flags_;
  HostClipOptions options_;
  EndpointClipLink link_;
  ClipHolder* holder_ = nullptr;  // promises pull through it; cleared and released at stop
  ClipLoop loop_;
  // The clipboard thread's own.
  uint32_t last_sequence_ = 0;
  std::string kept_;
  UnsentGate gate_;
  ClipAnnouncer announcer_;
  ClipX11Bridge bridge_;
  HostClipCounts counts_;
};

// Where pasted files are saved, asked at each paste: "quilmar-clipboard" in the temporary folder of
// the person at the console when this process is root (none with nobody there), else in this
// user's own.
std::filesystem::path clip_paste_root();

// "clip-set" with "text %08x failed" for a text that could not be handed to the clipboard thread.
void host_clip_reply_failed(Endpoint* ep, const char* text);

// Carriage returns right before a line feed removed (what the viewer gets of a copied text).
std::string clip_without_crs(const std::string& text);

}  // namespace kvx::clip
