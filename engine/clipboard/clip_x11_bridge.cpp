#include "clip_x11_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "clip_bytes.h"
#include "clip_log.h"
#include "quil/platform/owned_fd.h"
#include "quil/platform/private_dir.h"

namespace kvx::clip {

namespace ole = quil::ole;

struct ClipX11Bridge::Promise {
  std::shared_ptr<ole::DataObject> obj;
  ClipHolder* holder = nullptr;
  std::string text;
  bool picture_only = false;
  bool has_files = false;
  // The save, once done: the folder and the URIs of its top-level items.
  std::string folder;
  std::vector<std::string> uris;
  // A save on a worker, and the requests held until it ends (ticket, target).
  bool saving = false;
  std::vector<std::pair<uint64_t, std::string>> waiting;
};

// What a save left: the folder and its top-level URIs, or nothing (ok false).
struct ClipX11Bridge::Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// UTF-16 to UTF-8; false for a lone surrogate.
bool utf8_of(const std::u16string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

using Fd = quil::OwnedFd;

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One descriptor entry as the paste target reads it.
struct Described {
  std::u16string name;
  bool folder = false;
  uint64_t size = 0;
};

std::vector<Described> read_descriptor(const std::vector<uint8_t>& b) {
  std::vector<Described> out;
  if (b.size() < 4) return out;
  const uint32_t n = get32(b.data());
  for (uint32_t i = 0; i < n && 4 + (size_t(i) + 1) * kFileDescriptorSize <= b.size(); ++i) {
    const uint8_t* d = b.data() + 4 + size_t(i) * kFileDescriptorSize;
    Described e;
    e.folder = (get32(d + 36) & 0x10) != 0;
    e.size = uint64_t(get32(d + 64)) << 32 | get32(d + 68);
    for (size_t k = 0; k < 260; ++k) {
      const char16_t c = get16(d + 72 + 2 * k);
      if (!c) break;
      e.name.push_back(c);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The parent folder of an entry's last part, made as needed below `root` (never through a link).
int open_parent(int root, const std::vector<std::string>& parts) {
  int dir = ::dup(root);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      ::close(dir);
      return -1;
    }
    const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  return dir;
}

}  // namespace

ClipOwnedOffer::ClipOwnedOffer(const TransferOffer& o) : offer_(o), text_(o.text ? o.text : "") {
  for (int32_t i = 0; i < o.count; ++i) {
    items_.push_back(o.items[i]);
    names_.emplace_back(o.items[i].name ? o.items[i].name : "");
  }
}

const TransferOffer& ClipOwnedOffer::view() {
  // The names are pointed at afresh: strings may have moved with this object.
  for (size_t i = 0; i < items_.size(); ++i) items_[i].name = names_[i].c_str();
  offer_.text = text_.c_str();
  offer_.count = static_cast<int32_t>(items_.size());
  offer_.items = items_.data();
  return offer_;
}

bool clip_split_saved_name(const std::u16string& name, std::vector<std::string>& parts) {
  parts.clear();
  std::string utf8;
  if (!utf8_of(name, utf8)) return false;
  size_t start = 0;
  for (;;) {
    const size_t bs = utf8.find('\\', start);
    std::string part = utf8.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return false;
    parts.push_back(std::move(part));
    if (bs == std::string::npos) return true;
    start = bs + 1;
  }
}

ClipX11Bridge::ClipX11Bridge(ClipX11Options options) : options_(std::move(options)) {}

ClipX11Bridge::~ClipX11Bridge() {
  // A save under way ends by itself (its reads fail once the holder is cleared); what it posts then
  // finds the clipboard thread gone.
  for (Worker& w : workers_)
    if (w.thread.joinable()) w.thread.join();
}

namespace {

std::filesystem::path save_root_of(const ClipX11Options& options) {
  if (!options.save_root.empty()) return options.save_root;
  return options.save_root_now ? options.save_root_now() : std::filesystem::path();
}

}  // namespace

int ClipX11Bridge::put(quil::clip::X11Clipboard& cb, ClipHolder* h, const TransferOffer& offer) {
  bool files = false;
  for (int32_t i = 0; i < offer.count; ++i)
    if (offer.items[i].kind != 2) files = true;
  // Refused now, the other side hears it at once; promised, a paste would fail with nobody told.
  if (files && save_root_of(options_).empty()) {
    clip_log("the other computer's files were refused: nobody is at this computer's console to save them for (%d)",
             ENOENT);
    return -1;
  }
  if (clip_put_promise(h, offer) != 0) return -1;
  auto p = std::make_shared<Promise>();
  p->obj = clip_current_promise();
  p->holder = h;
  p->text = offer.text ? offer.text : "";
  for (int32_t i = 0; i < offer.count; ++i)
    if (offer.items[i].kind != 2) p->has_files = true;
  p->picture_only = !p->has_files && offer.count > 0;
  std::vector<std::string> targets;
  if (p->picture_only) targets.push_back(kTargetPng);
  if (p->has_files) {
    targets.push_back(kTargetUriList);
    targets.push_back(kTargetCopiedFiles);
  }
  if (!p->text.empty()) targets.push_back("UTF8_STRING");
  // As the promise's flag formats ask clipboard monitors and histories to leave it alone, the mark of
  // password managers' copies does here; this process's other clipboard thread reads it as hidden.
  targets.push_back(quil::clip::kPasswordHintTarget);
  // The promise holds itself weakly: a render after the next put finds nothing.
  std::weak_ptr<Promise> weak = p;
  quil::clip::X11Clipboard::Hold held;
  if (options_.post)
    held = [this, weak](const std::string& target, uint64_t ticket) {
      auto promise = weak.lock();
      return promise && hold(promise, target, ticket);
    };
  const bool owned = cb.set_promise(
      targets,
      [this, weak](const std::string& target) -> std::optional<std::string> {
        auto promise = weak.lock();
        if (!promise) return std::nullopt;
        return render(*promise, target);
      },
      std::move(held));
  if (!owned) {
    clip_log("the other computer's copy could not be put here (0x%08lx)", 0ul);
    clip_revoke_promise(h);
    return -1;
  }
  current_ = std::move(p);
  ++counts_.promises;
  return 0;
}

void ClipX11Bridge::revoke(quil::clip::X11Clipboard& cb, ClipHolder* h) {
  if (!current_ || (h && current_->holder != h)) return;
  clip_revoke_promise(h);
  cb.drop_promise();
  current_.reset();
}

std::string ClipX11Bridge::saved_folder() const { return current_ ? current_->folder : std::string(); }

namespace {

std::string uri_value(const std::vector<std::string>& uris, const std::string& target) {
  std::string out;
  if (target == kTargetUriList) {
    for (const auto& u : uris) out += u + "\r\n";
  } else {
    out = "copy";
    for (const auto& u : uris) out += "\n" + u;
  }
  return out;
}

bool files_target(const std::string& target) { return target == kTargetUriList || target == kTargetCopiedFiles; }

}  // namespace

std::optional<std::string> ClipX11Bridge::render(Promise& p, const std::string& target) {
  if (target == quil::clip::kPasswordHintTarget) return std::string(quil::clip::kPasswordHintSecret);
  if (target == "UTF8_STRING" && !p.text.empty()) return p.text;
  if (target == kTargetPng && p.picture_only) {
    ole::Medium m;
    if (ole::failed(p.obj->GetData({clip_formats().png, ole::kTymedHGlobal}, m))) return std::nullopt;
    ++counts_.pictures_served;
    return std::string(m.global.begin(), m.global.end());
  }
  if (!p.has_files || !files_target(target)) return std::nullopt;
  if (p.uris.empty()) {
    Saved saved = save(*p.obj);
    if (!saved.ok) return std::nullopt;
    p.folder = std::move(saved.folder);
    p.uris = std::move(saved.uris);
  }
  return uri_value(p.uris, target);
}

bool ClipX11Bridge::hold(const std::shared_ptr<Promise>& p, const std::string& target, uint64_t ticket) {
  // Saved already (or nothing to save): answered at once.
  if (!p->has_files || !files_target(target) || !p->uris.empty()) return false;
  p->waiting.emplace_back(ticket, target);
  if (p->saving) return true;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  p->saving = true;
  std::weak_ptr<Promise> weak = p;
  std::shared_ptr<ole::DataObject> obj = p->obj;
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, weak, obj, done = w.done] {
      Saved saved = save(*obj);
      const bool posted =
          options_.post([this, weak, saved](quil::clip::X11Clipboard& cb) { finish(cb, weak, saved); });
      if (!posted && saved.ok) {
        std::error_code ec;
        std::filesystem::remove_all(saved.folder, ec);
      }
      *done = true;
    });
  } catch (const std::system_error&) {
    workers_.pop_back();
    p->saving = false;
    p->waiting.pop_back();
    return false;  // made inside the request after all
  }
  return true;
}

void ClipX11Bridge::finish(quil::clip::X11Clipboard& cb, const std::weak_ptr<Promise>& weak, const Saved& saved) {
  auto p = weak.lock();
  if (!p || p != current_) {
    // The promise went while it was saved: its requests were refused then, and nobody gets the files.
    if (saved.ok) {
      std::error_code ec;
      std::filesystem::remove_all(saved.folder, ec);
    }
    return;
  }
  p->saving = false;
  if (saved.ok) {
    p->folder = saved.folder;
    p->uris = saved.uris;
  }
  auto waiting = std::move(p->waiting);
  p->waiting.clear();
  for (const auto& [ticket, target] : waiting)
    cb.answer(ticket, saved.ok ? std::optional<std::string>(uri_value(p->uris, target)) : std::nullopt);
}

ClipX11Bridge::Saved ClipX11Bridge::save(ole::DataObject& obj) { return clip_save_promise(obj, options_, &counts_); }

namespace {

// The person's identity for the files made while it lives (the options' act switch).
struct Acting {
  const ClipX11Options& o;
  explicit Acting(const ClipX11Options& opts) : o(opts) {
    if (o.act) o.act(o.act_context, 1);
  }
  ~Acting() {
    if (o.act) o.act(o.act_context, 0);
  }
  Acting(const Acting&) = delete;
  Acting& operator=(const Acting&) = delete;
};

// A fresh folder of its own under the save root (made private first); "" (logged) when there is no
// root or either folder cannot be made. Everything from the first folder on is made as the person, and
// so belongs to them: `acting` holds their identity from then on.
std::string make_save_folder(const ClipX11Options& options, std::optional<Acting>& acting) {
  const std::filesystem::path save_root = save_root_of(options);
  if (save_root.empty()) {
    clip_log("no private folder for pasted files (%d)", ENOENT);
    return {};
  }
  acting.emplace(options);
  if (auto r = quil::files::ensure_private_dir(save_root); !r) {
    clip_log("no private folder for pasted files (%d)", r.error());
    return {};
  }
  std::string folder = (save_root / "paste-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    clip_log("no folder for pasted files (%d)", errno);
    return {};
  }
  return folder;
}

}  // namespace

bool clip_save_can_begin(const ClipX11Options& options) {
  std::optional<Acting> acting;
  const std::string folder = make_save_folder(options, acting);
  if (folder.empty()) return false;
  ::rmdir(folder.c_str());
  return true;
}

ClipSaved clip_save_promise(ole::DataObject& obj, const ClipX11Options& options, ClipX11Counts* counts) {
  ClipX11Counts none;
  ClipX11Counts& tally = counts ? *counts : none;
  const uint64_t until = options.clock() + uint64_t(options.save_deadline_ms) * 1000;
  // The operation spans the whole save: one that cannot even begin ends failed, so the other side's
  // transfer does not wait for a paste that never comes.
  ole::Async* async = obj.async();
  if (async) async->StartOperation();
  const auto given_up = [&] {
    if (async) async->EndOperation(ole::kEFail);
    ++tally.saves_failed;
    return ClipSaved{};
  };
  std::optional<Acting> acting;
  std::string folder = make_save_folder(options, acting);
  if (folder.empty()) return given_up();
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> uris;
  bool ok = root.fd >= 0;
  ole::Medium desc;
  if (ok) ok = !ole::failed(obj.GetData({clip_formats().descriptor, ole::kTymedHGlobal}, desc));
  const std::vector<Described> entries = ok ? read_descriptor(desc.global) : std::vector<Described>{};
  std::vector<uint8_t> buf(65'536);
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    std::vector<std::string> parts;
    if (!clip_split_saved_name(entries[i].name, parts)) {
      ok = false;
      break;
    }
    Fd parent(open_parent(root.fd, parts));
    if (parent.fd < 0) {
      ok = false;
      break;
    }
    // The items take the modes a copy of the person's own would (0666 and 0777 less their umask):
    // pasted on from here, a file of 0644 would become 0600. The folder they are saved in is the
    // person's alone.
    if (entries[i].folder) {
      ok = ::mkdirat(parent.fd, parts.back().c_str(), 0777) == 0 || errno == EEXIST;
    } else {
      ole::Medium m;
      ole::FormatEtc f{clip_formats().contents, ole::kTymedIStream, static_cast<int32_t>(i)};
      ok = !ole::failed(obj.GetData(f, m)) && m.stream;
      Fd out(ok ? ::openat(parent.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                : -1);
      ok = ok && out.fd >= 0;
      // At most the size the other side listed: a file that comes longer or shorter is not kept.
      uint64_t written = 0;
      while (ok) {
        if (options.clock() >= until) {
          clip_log("pasted files from the other computer took longer than %u s: given up",
                   options.save_deadline_ms / 1000);
          ok = false;
          break;
        }
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), entries[i].size - written + 1));
        uint32_t got = 0;
        const ole::HRESULT r = m.stream->Read(buf.data(), want, &got);
        if (ole::failed(r) || written + got > entries[i].size || !write_all(out.fd, buf.data(), got)) ok = false;
        written += got;
        if (r == ole::kSFalse || got == 0) break;
      }
      if (ok && written != entries[i].size) ok = false;
    }
    if (ok && parts.size() == 1) uris.push_back(clip_uri_of_path(folder + "/" + parts[0]));
  }
  if (async) async->EndOperation(ok ? ole::kSOk : ole::kEFail);
  if (!ok || uris.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ++tally.saves_failed;
    return {};
  }
  ++tally.saves;
  clip_log("%zu thing(s) from the other computer saved for pasting", uris.size());
  return {true, folder, std::move(uris)};
}

std::string clip_uri_list_of(ole::DataObject& obj, const ClipX11Options& options) {
  std::vector<std::string> uris;
  ole::Medium m;
  if (!ole::failed(obj.GetData({ole::kCfHDrop, ole::kTymedHGlobal, -1}, m))) {
    for (const auto& p : ole::paths_of_hdrop(m.global, kClipMaxAnnounced)) uris.push_back(clip_uri_of_path(p));
  } else {
    uris = clip_save_promise(obj, options, nullptr).uris;
  }
  return uri_value(uris, kTargetUriList);
}

ClipCopied clip_read_copied(quil::clip::X11Clipboard& cb, int timeout_ms) {
  ClipCopied c;
  const auto targets = cb.targets(timeout_ms);
  auto has = [&](const char* t) {
    for (const auto& x : targets)
      if (x == t) return true;
    return false;
  };
  if (has(kTargetUriList)) {
    if (auto uris = cb.read(kTargetUriList, timeout_ms)) {
      c.paths = clip_paths_of_uri_list(*uris);
      c.has_file_list = !c.paths.empty();
    }
  }
  if (!c.has_file_list && has(kTargetPng)) {
    if (auto png = cb.read(kTargetPng, timeout_ms)) {
      c.picture_format = "PNG";
      c.picture.assign(png->begin(), png->end());
    }
  }
  return c;
}

}  // namespace kvx::clip
