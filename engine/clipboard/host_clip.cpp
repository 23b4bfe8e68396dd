#include "host_clip.h"

#include "clip_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "quil/platform/console_session.h"
#include "quil/platform/places.h"

namespace kvx::clip {
namespace {

// An owner in another process answers each step within this; on a busy machine its first answer
// can take some hundred milliseconds, and one that takes longer is treated as busy.
constexpr int kReadMs = 1000;

}  // namespace

std::string clip_without_crs(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void host_clip_reply_failed(Endpoint* ep, const char* text) {
  if (!ep) return;
  const char* t = text ? text : "";
  char v[64];
  std::snprintf(v, sizeof v, "text %08x%s", clip_fnv1a32(t, std::strlen(t)), " failed");
  sess_send_control(ep, "clip-set", v);
}

std::filesystem::path clip_paste_root() {
  if (::geteuid() != 0) return quil::places::user_temp_dir() / kClipPasteFolder;
  // Root's own runtime folder is closed to the person: theirs takes the files, and nobody at the
  // console means no save.
  const std::optional<uid_t> uid = quil::console::console_user();
  if (!uid) return {};
  return quil::places::user_temp_dir_of(*uid) / kClipPasteFolder;
}

namespace {
ClipX11Options bridge_options(const HostClipOptions& o, ClipLoop& loop) {
  ClipX11Options b;
  b.save_root = o.save_root;
  b.save_root_now = clip_paste_root;
  b.save_deadline_ms = kClipSaveDeadlineMs;
  b.clock = o.clock;
  // Saves run on a worker: the clipboard thread goes on serving while a paste is pulled.
  b.post = [&loop](std::function<void(quil::clip::X11Clipboard&)> work) { return loop.post(std::move(work)); };
  b.act = o.act;
  b.act_context = o.act_context;
  return b;
}
}  // namespace

HostClipboard::HostClipboard(Endpoint* ep, HostClipFlags flags, HostClipOptions options)
    : ep_(ep),
      flags_(flags),
      options_(std::move(options)),
      link_(ep),
      holder_(ep ? clip_holder_new(&link_) : nullptr),
      bridge_(bridge_options(options_, loop_)) {}

HostClipboard::~HostClipboard() {
  stop();
  // No promise pulls through the endpoint after this: the holder is cleared and idle before it goes.
  if (holder_) {
    clip_holder_clear(holder_);
    clip_holder_wait_idle(holder_);
    clip_holder_release(holder_);
    holder_ = nullptr;
  }
}

bool HostClipboard::start() {
  ClipLoop::Handlers h;
  h.timer_ms = options_.timer_ms;
  h.on_ready = [this](quil::clip::X11Clipboard& cb) {
    if (!cb.listening()) clip_log("no notice of this clipboard's changes (%lu)", 0ul);
    last_sequence_ = cb.sequence();
  };
  h.on_change = [this](quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c) { on_change(cb, c, true); };
  h.on_timer = [this](quil::clip::X11Clipboard& cb) {
    if (auto c = cb.poll_owner()) on_change(cb, *c, false);
  };
  h.on_end = [this](quil::clip::X11Clipboard& cb) { revoke(cb); };
  return loop_.start(options_.display, std::move(h), 2000);
}

bool HostClipboard::post_text(const char* text) {
  std::string copy = text ? text : "";
  return loop_.post([this, t = std::move(copy)](quil::clip::X11Clipboard& cb) { set_text(cb, t); });
}

bool HostClipboard::post_ask() {
  return loop_.post([this](quil::clip::X11Clipboard&) { send_clip_set(kept_.empty() ? "none" : kept_); });
}

bool HostClipboard::post_revoke() {
  return loop_.post([this](quil::clip::X11Clipboard& cb) { revoke(cb); });
}

bool HostClipboard::post(std::function<void()> work) {
  return loop_.post([w = std::move(work)](quil::clip::X11Clipboard&) { w(); });
}

bool HostClipboard::post_offer(const TransferOffer& offer) {
  auto owned = std::make_shared<ClipOwnedOffer>(offer);
  return loop_.post([this, owned](quil::clip::X11Clipboard& cb) { put_offer(cb, *owned); });
}

void HostClipboard::stop() {
  loop_.stop();
  // Nothing pulls through the holder once it is cleared; a paste under way fails its reads.
  if (holder_) {
    clip_holder_clear(holder_);
    clip_holder_wait_idle(holder_);
  }
}

void HostClipboard::put_offer(quil::clip::X11Clipboard& cb, const ClipOwnedOffer& offer) {
  auto o = offer;
  const TransferOffer& view = o.view();
  const int r = holder_ ? bridge_.put(cb, holder_, view) : -1;
  if (r == 0) ++counts_.offers_promised;
  char v[64];
  std::snprintf(v, sizeof v, "offer %u%s", view.offer, r == 0 ? "" : " failed");
  kept_ = v;
  send_clip_set(kept_);
}

void HostClipboard::revoke(quil::clip::X11Clipboard& cb) {
  bridge_.revoke(cb, nullptr);
  // What was announced for the session that went is no longer offered.
  if (announcer_.clipboard_offer && ep_) link_.cancel_offer(announcer_.clipboard_offer);
  announcer_.clipboard_offer = 0;
  kept_.clear();
}

void HostClipboard::on_change(quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c, bool notice) {
  if (c.sequence != 0 && c.sequence == last_sequence_) return;
  if (!notice) {
    const int32_t n = ++counts_.without_notice;
    if (n <= 3 || n % 100 == 0)
      clip_log("this clipboard changed without its notice (%d so far): taken up all the same", int(n));
  }
  last_sequence_ = c.sequence;
  ++counts_.changes;
  if (notice) ++counts_.with_notice;
  if (!c.none) send_change(cb, c);
}

void HostClipboard::send_change(quil::clip::X11Clipboard& cb, const quil::clip::OwnerChange& c) {
  const bool ours = c.ours;
  if (!flags_.session_up || !flags_.session_up->load()) return;
  if (flags_.clipboard_off && flags_.clipboard_off->load()) return note_unsent(Unsent::off, 0);
  // The engine set this text itself.
  if (ours || cb.owned_by_us()) return note_unsent(Unsent::ours, 0);
  if (clip_marked_secret(cb, kReadMs)) return note_unsent(Unsent::hidden, 0);
  auto text = cb.read_text(kReadMs);
  ClipCopied copied = clip_read_copied(cb, kReadMs);
  if (text) copied.text = clip_without_crs(*text);
  // The owner changed again before or while we read: its own notice sends what we read, once.
  if (cb.superseded(c)) return;
  // Files and pictures go as an offer, the text riding in it; anything else as the text alone.
  if (ep_ && clip_announce_copied_files(announcer_, link_, copied, options_.act, options_.act_context) == 1) {
    ++counts_.offers_announced;
    return;
  }
  if (!text) return;  // nothing we read as text (or an owner that did not answer)
  const std::string& plain = copied.text;
  const int sent = ep_ ? sess_send_text_blob(ep_, plain.c_str()) : -1;
  if (sent == 0) ++counts_.texts_sent;
  clip_log("%zu bytes of text to the viewer%s", plain.size(), sent == 0 ? "" : ", not sent");
}

void HostClipboard::set_text(quil::clip::X11Clipboard& cb, const std::string& text) {
  // Line ends stay as they came: this clipboard's texts end their lines with a line feed alone.
  const bool took = cb.set_text(text);
  if (took) ++counts_.texts_set;
  clip_log("%zu bytes of text from the viewer%s", text.size(), took ? "" : ", Windows did not take them");
  char v[64];
  std::snprintf(v, sizeof v, "text %08x%s", clip_fnv1a32(text.data(), text.size()), took ? "" : " failed");
  kept_ = v;
  send_clip_set(kept_);
}

void HostClipboard::note_unsent(Unsent reason, unsigned long error) {
  const std::string line = clip_note_unsent(gate_, reason, error, options_.clock());
  if (!line.empty()) log_print_wrap("clip", line.c_str());
}

void HostClipboard::send_clip_set(const std::string& value) {
  if (ep_) sess_send_control(ep_, "clip-set", value.c_str());
}

}  // namespace kvx::clip
