#include "clip_files.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "clip_bytes.h"
#include "clip_handover.h"
#include "clip_log.h"
#include "clip_picture.h"
#include "fx_listing.h"
#include "quil/platform/text_form.h"

namespace kvx::clip {

namespace ole = quil::ole;
using ole::FormatEtc;
using ole::Medium;

// ---- holder ---------------------------------------------------------------------------------------

ClipHolder* clip_holder_new(ClipLink* link) {
  auto* h = new (std::nothrow) ClipHolder;
  if (h) h->link = link;
  return h;
}

void clip_holder_ref(ClipHolder* h) {
  std::lock_guard g(h->lock);
  ++h->refs;
}

void clip_holder_release(ClipHolder* h) {
  if (!h) return;
  bool last;
  {
    std::lock_guard g(h->lock);
    last = --h->refs == 0;
  }
  if (last) delete h;
}

ClipLink* clip_holder_take(ClipHolder* h) {
  std::lock_guard g(h->lock);
  if (!h->link) return nullptr;
  ++h->uses;
  return h->link;
}

void clip_holder_untake(ClipHolder* h) {
  std::lock_guard g(h->lock);
  --h->uses;
  h->cv.notify_all();
}

void clip_holder_clear(ClipHolder* h) {
  std::lock_guard g(h->lock);
  h->link = nullptr;
}

void clip_holder_wait_idle(ClipHolder* h) {
  std::unique_lock g(h->lock);
  while (h->uses > 0) h->cv.wait_for(g, std::chrono::milliseconds(100));
}

namespace {
// One use of the link, given back at the end of the scope.
struct Use {
  ClipHolder* h;
  ClipLink* link;
  explicit Use(ClipHolder* holder) : h(holder), link(clip_holder_take(holder)) {}
  ~Use() {
    if (link) clip_holder_untake(h);
  }
};

std::u16string utf16_of(const std::string& s, bool* ok) {
  std::u16string out;
  *ok = true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return *ok = false, out;
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return *ok = false, out;
      cp = cp << 6 | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp < 0xE000))
      return *ok = false, out;
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::vector<uint8_t> dword(uint32_t v) {
  std::vector<uint8_t> b(4);
  put32(b.data(), v);
  return b;
}

std::atomic<uint32_t> g_copy_counter{0};
}  // namespace

uint64_t clip_filetime_of(uint64_t ms) { return ms == 0 ? 0 : ms * 10'000 + kFiletimeEpoch; }

uint32_t clip_next_copy_number() {
  for (;;) {
    const uint32_t n = g_copy_counter.fetch_add(1) + 1;
    if (n != 0) return n;
  }
}
void clip_set_copy_counter(uint32_t value) { g_copy_counter = value; }

const ClipFormats& clip_formats() {
  static const ClipFormats f{
      ole::register_format("FileGroupDescriptorW"),
      ole::register_format("FileContents"),
      ole::register_format("Preferred DropEffect"),
      ole::register_format("PNG"),
      ole::register_format("Performed DropEffect"),
      ole::register_format("Paste Succeeded"),
      ole::register_format("ExcludeClipboardContentFromMonitorProcessing"),
      ole::register_format("CanIncludeInClipboardHistory"),
      ole::register_format("CanUploadToCloudClipboard"),
  };
  return f;
}

// ---- names and the list ---------------------------------------------------------------------------

void clip_clean_component(std::u16string& part) {
  for (char16_t& c : part)
    if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*') c = u'_';
  size_t end = part.size();
  while (end > 0 && (part[end - 1] == u'.' || part[end - 1] == u' ')) part[--end] = u'_';
  auto upper = [&](size_t i) { return i < end && part[i] < 0x80 ? char16_t(std::toupper(part[i])) : part[i]; };
  auto is3 = [&](const char* w) { return end >= 3 && upper(0) == w[0] && upper(1) == w[1] && upper(2) == w[2]; };
  if (is3("CON") || is3("PRN") || is3("AUX") || is3("NUL")) {
    if (end == 3 || part[3] == u'.') part[0] = u'_';
  } else if (is3("COM") || is3("LPT")) {
    if (end == 3 || part[3] == u'.' ||
        (part[3] >= u'1' && part[3] <= u'9' && (end == 4 || part[4] == u'.')))
      part[0] = u'_';
  }
}

bool clip_list_entries(const uint8_t* bytes, size_t length, std::vector<ClipListEntry>& out, int* left_out) {
  out.clear();
  *left_out = 0;
  size_t pos = 0;
  int32_t number = 0;
  ListingEntry e;
  for (;;) {
    const int r = fx_next_listing_entry(bytes, length, &pos, &e);
    if (r == 0) return true;
    if (r < 0) return false;
    ++number;
    if (e.kind == 2) continue;
    bool ok;
    std::u16string name = utf16_of(quil::text::nfc(e.name), &ok);
    std::u16string joined;
    if (ok) {
      size_t start = 0;
      for (;;) {
        const size_t slash = name.find(u'/', start);
        std::u16string part = name.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
        clip_clean_component(part);
        if (start) joined += u'\\';
        joined += part;
        if (slash == std::u16string::npos) break;
        start = slash + 1;
      }
    }
    if (!ok || joined.size() >= kClipMaxPath) {
      ++*left_out;
      continue;
    }
    out.push_back({std::move(joined), e.kind == 1, e.size, e.time, number});
  }
}

bool clip_pull_item(ClipHolder* h, uint32_t offer, uint32_t item, uint64_t limit, uint32_t deadline_ms,
                    std::vector<uint8_t>& out) {
  out.clear();
  Use use(h);
  if (!use.link) return false;
  const int stream = use.link->open_stream(offer, item, 0);
  if (stream <= 0) {
    // Not ready, no session, or a kind this side may not take: the code says which.
    clip_log("item %u of the other computer's clipboard could not be asked for (%d)", item, stream);
    return false;
  }
  const uint64_t start = use.link->now_us();
  bool ok = false;
  out.resize(std::min<uint64_t>(limit, 65'536));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= limit) break;  // over the limit: no log line
      out.resize(std::min<uint64_t>(limit, out.size() * 2));
    }
    const uint64_t spent_ms = (use.link->now_us() - start) / 1000;
    int64_t r;
    if (spent_ms >= deadline_ms)
      r = -21;
    else
      r = use.link->read(stream, out.data() + have, out.size() - have, static_cast<uint32_t>(deadline_ms - spent_ms));
    if (r > 0) {
      have += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      ok = true;
    } else {
      clip_log("item %u of the other computer's clipboard did not come (%ld)", item, static_cast<long>(r));
    }
    break;
  }
  use.link->close_stream(stream);
  out.resize(have);
  if (!ok) out.clear();
  return ok;
}

std::vector<uint8_t> clip_file_group_descriptor(const std::vector<ClipListEntry>& entries) {
  constexpr uint32_t kFdAttributes = 0x4, kFdFileSize = 0x40, kFdWritesTime = 0x20, kFdProgressUi = 0x4000;
  constexpr uint32_t kAttrDirectory = 0x10, kAttrNormal = 0x80;
  std::vector<uint8_t> b(4 + (entries.size() + 1) * kFileDescriptorSize, 0);
  put32(b.data(), static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ClipListEntry& e = entries[i];
    uint8_t* d = b.data() + 4 + i * kFileDescriptorSize;
    uint32_t flags = kFdAttributes | kFdProgressUi;
    if (!e.folder) flags |= kFdFileSize;
    if (e.time) flags |= kFdWritesTime;
    // FILEDESCRIPTORW: flags, clsid, sizel, pointl, attributes (36), three FILETIMEs (40, 48, 56),
    // size high (64) and low (68), the name (72, 260 UTF-16 units).
    put32(d, flags);
    put32(d + 36, e.folder ? kAttrDirectory : kAttrNormal);
    const uint64_t ft = clip_filetime_of(e.time);
    put32(d + 56, static_cast<uint32_t>(ft));
    put32(d + 60, static_cast<uint32_t>(ft >> 32));
    const uint64_t size = e.folder ? 0 : e.size;
    put32(d + 64, static_cast<uint32_t>(size >> 32));
    put32(d + 68, static_cast<uint32_t>(size));
    for (size_t k = 0; k < std::min<size_t>(e.name.size(), 259); ++k) put16(d + 72 + 2 * k, e.name[k]);
  }
  return b;
}

// ---- item stream ----------------------------------------------------------------------------------

namespace {

class ClipItemStream final : public ole::Stream {
public:
  ClipItemStream(ClipHolder* h, uint32_t offer, const ClipListEntry& e) : h_(h), offer_(offer), item_(e.item),
      size_(e.size), time_(e.time) {
    clip_holder_ref(h_);
    const size_t slash = e.name.rfind(u'\\');
    name_ = slash == std::u16string::npos ? e.name : e.name.substr(slash + 1);
  }
  ~ClipItemStream() override {
    close();
    clip_holder_release(h_);
  }

  HRESULT Read(void* buffer, uint32_t count, uint32_t* got) override {
    uint32_t n = 0;
    const HRESULT r = read_some(static_cast<uint8_t*>(buffer), count, &n);
    if (got) *got = n;
    return r;
  }
  HRESULT Write(const void*, uint32_t, uint32_t* written) override {
    if (written) *written = 0;
    return ole::kStgEAccessDenied;
  }
  HRESULT Seek(int64_t move, int origin, uint64_t* position) override {
    int64_t base;
    switch (origin) {
      case 0: base = 0; break;
      case 1: base = static_cast<int64_t>(pos_); break;
      case 2: base = static_cast<int64_t>(size_); break;
      default: return ole::kStgEInvalidFunction;
    }
    if (move < 0 ? base < -move : false) return ole::kStgEInvalidFunction;
    const uint64_t to = static_cast<uint64_t>(base + move);
    if (to != pos_) {
      close();
      pos_ = to;
      ended_ = false;
    }
    if (position) *position = pos_;
    return ole::kSOk;
  }
  HRESULT CopyTo(ole::Stream& target, uint64_t count, uint64_t* read_total, uint64_t* written_total) override {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[65'536]);
    if (!buf) return ole::kEOutOfMemory;
    uint64_t rd = 0, wr = 0;
    HRESULT result = ole::kSOk;
    while (count > 0) {
      const auto want = static_cast<uint32_t>(std::min<uint64_t>(count, 65'536));
      uint32_t got = 0;
      const HRESULT r = read_some(buf.get(), want, &got);
      if (ole::failed(r) && got == 0) {
        result = r;
        break;
      }
      rd += got;
      count -= got;
      if (got) {
        uint32_t w = 0;
        const HRESULT wrr = target.Write(buf.get(), got, &w);
        wr += w;
        if (ole::failed(wrr)) {
          result = wrr;
          break;
        }
      }
      if (!ole::failed(r) && got < want) break;  // the end of the file
    }
    if (read_total) *read_total = rd;
    if (written_total) *written_total = wr;
    return result;
  }
  HRESULT Stat(ole::StreamStat& out, bool with_name) override {
    out = {};
    out.size = size_;
    out.mtime = clip_filetime_of(time_);
    if (with_name)
      for (char16_t c : name_) out.name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return ole::kSOk;
  }

private:
  HRESULT read_some(uint8_t* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    if (count == 0 || ended_ || pos_ >= size_) return ole::kSFalse;
    // Never past the listed size, whatever the other side sends.
    count = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - pos_));
    Use use(h_);
    if (!use.link) return ole::kEFail;
    if (stream_ == 0) {
      const int s = use.link->open_stream(offer_, item_, pos_);
      if (s <= 0) {
        clip_log("a file of the other computer's offer %u could not be asked for at %llu bytes (%d)", offer_,
                 static_cast<unsigned long long>(pos_), s);
        return ole::kEFail;
      }
      stream_ = s;
    }
    while (*got < count) {
      const int64_t r = use.link->read(stream_, buffer + *got, count - *got, 120'000);
      if (r > 0) {
        *got += static_cast<uint32_t>(r);
        pos_ += static_cast<uint64_t>(r);
      } else if (r == 0) {
        ended_ = true;
        use.link->close_stream(stream_);
        stream_ = 0;
        break;
      } else {
        clip_log("a file from the other computer stopped at %llu of %llu bytes (%ld)",
                 static_cast<unsigned long long>(pos_), static_cast<unsigned long long>(size_), static_cast<long>(r));
        use.link->close_stream(stream_);
        stream_ = 0;
        return r == -3 ? ole::kStgEReadFault : ole::kEFail;
      }
    }
    return *got == count ? ole::kSOk : ole::kSFalse;
  }
  void close() {
    if (stream_ == 0) return;
    Use use(h_);
    if (use.link) use.link->close_stream(stream_);
    stream_ = 0;
  }

  ClipHolder* h_;
  uint32_t offer_;
  int32_t item_;
  uint64_t size_, time_;
  uint64_t pos_ = 0;
  int32_t stream_ = 0;
  bool ended_ = false;
  std::u16string name_;
};

}  // namespace

// ---- data object ----------------------------------------------------------------------------------

class ClipDataObject final : public ole::DataObject, public ole::Async {
public:
  ClipDataObject(ClipHolder* h, const TransferOffer& o) : h_(h), offer_(o.offer) {
    clip_holder_ref(h_);
    for (int32_t i = 0; i < o.count; ++i) {
      if (o.items[i].kind != 2) has_files_ = true;
    }
    picture_only_ = !has_files_ && o.count > 0;
    if (o.text && *o.text) {
      bool ok;
      text_ = utf16_of(o.text, &ok);
      has_text_ = ok;
    }
    if (has_files_) async_ = this;
    Use use(h_);
    if (use.link) session_ = use.link->session_id();
  }
  ~ClipDataObject() override { clip_holder_release(h_); }

  HRESULT QueryGetData(const FormatEtc& f) override {
    const ClipFormats& F = clip_formats();
    const bool hg = f.tymed & ole::kTymedHGlobal;
    if (hg && stored(f.format)) return ole::kSOk;
    if (f.format == ole::kCfUnicodeText && has_text_ && hg) return ole::kSOk;
    if (hg && (f.format == F.drop_effect || f.format == F.exclude_monitor || f.format == F.history || f.format == F.cloud))
      return ole::kSOk;
    if (has_files_ && f.format == F.descriptor && hg) return ole::kSOk;
    if (has_files_ && f.format == F.contents && (f.tymed & (ole::kTymedHGlobal | ole::kTymedIStream))) return ole::kSOk;
    if (picture_only_ && hg && (f.format == F.png || f.format == ole::kCfDib || f.format == ole::kCfDibV5)) return ole::kSOk;
    return ole::kDvEFormatEtc;
  }

  HRESULT EnumFormatEtc(uint32_t direction, std::vector<FormatEtc>& out) override {
    if (direction != ole::kDataDirGet) return ole::kENotImpl;
    const ClipFormats& F = clip_formats();
    out.clear();
    if (has_files_) {
      out.push_back({F.descriptor, ole::kTymedHGlobal});
      out.push_back({F.contents, ole::kTymedHGlobal | ole::kTymedIStream});
    }
    if (picture_only_) {
      out.push_back({F.png, ole::kTymedHGlobal});
      out.push_back({ole::kCfDibV5, ole::kTymedHGlobal});
      out.push_back({ole::kCfDib, ole::kTymedHGlobal});
    }
    if (has_text_) out.push_back({ole::kCfUnicodeText, ole::kTymedHGlobal});
    for (uint16_t x : {F.drop_effect, F.exclude_monitor, F.history, F.cloud}) out.push_back({x, ole::kTymedHGlobal});
    return ole::kSOk;
  }

  HRESULT GetData(const FormatEtc& f, Medium& out) override {
    if (QueryGetData(f) != ole::kSOk) return ole::kDvEFormatEtc;
    const ClipFormats& F = clip_formats();
    out = {};
    out.tymed = ole::kTymedHGlobal;
    if (f.tymed & ole::kTymedHGlobal) {
      std::lock_guard g(formats_m_);
      for (const auto& [fmt, bytes] : stored_)
        if (fmt == f.format) {
          out.global = bytes;
          return ole::kSOk;
        }
    }
    if (f.format == ole::kCfUnicodeText) {
      out.global.resize((text_.size() + 1) * 2, 0);
      for (size_t i = 0; i < text_.size(); ++i) put16(out.global.data() + 2 * i, text_[i]);
      return ole::kSOk;
    }
    if (f.format == F.drop_effect) return out.global = dword(1), ole::kSOk;
    if (f.format == F.exclude_monitor || f.format == F.history || f.format == F.cloud)
      return out.global = dword(0), ole::kSOk;
    if (f.format == F.descriptor) {
      std::lock_guard g(list_m_);
      if (!load_list()) return ole::kEFail;
      out.global = clip_file_group_descriptor(list_);
      clip_log("a paste of %zu files and folders from the other computer begins", list_.size());
      return ole::kSOk;
    }
    if (f.format == F.contents) {
      ClipListEntry e;
      {
        std::lock_guard g(list_m_);
        if (!load_list() || f.index < 0 || static_cast<size_t>(f.index) >= list_.size()) return ole::kDvELindex;
        e = list_[static_cast<size_t>(f.index)];
      }
      if (e.folder) return ole::kDvELindex;
      if (f.tymed & ole::kTymedIStream) {
        out.tymed = ole::kTymedIStream;
        out.stream = std::make_shared<ClipItemStream>(h_, offer_, e);
        return ole::kSOk;
      }
      if (e.size > kClipWholeFileLimit) return ole::kDvETymed;
      // One byte of room past the listed size: a file that comes longer fails rather than being cut.
      if (!clip_pull_item(h_, offer_, static_cast<uint32_t>(e.item), e.size + 1, 120'000, out.global))
        return ole::kEFail;
      return ole::kSOk;
    }
    // The picture formats.
    std::vector<uint8_t> png;
    {
      std::lock_guard g(list_m_);
      if (!picture_pulled_) {
        picture_pulled_ = true;  // never retried, also after a failure
        if (clip_pull_item(h_, offer_, 1, kClipPictureLimit, 20'000, picture_))
          clip_log("a picture of %zu bytes from the other computer pasted", picture_.size());
      }
      png = picture_;
    }
    if (png.empty()) return ole::kEFail;
    if (f.format == F.png) return out.global = std::move(png), ole::kSOk;
    if (!clip_png_to_dib(png.data(), png.size(), f.format == ole::kCfDibV5, out.global)) return ole::kEOutOfMemory;
    return ole::kSOk;
  }

  HRESULT SetData(const FormatEtc& f, Medium&& m) override {
    const ClipFormats& F = clip_formats();
    if (f.format == F.performed || f.format == F.paste_succeeded) return ole::kSOk;
    if (!(f.tymed & ole::kTymedHGlobal) || m.tymed != ole::kTymedHGlobal) return ole::kENotImpl;
    if (m.global.empty()) return ole::kEOutOfMemory;
    std::lock_guard g(formats_m_);
    for (auto& [fmt, bytes] : stored_)
      if (fmt == f.format) {
        bytes = std::move(m.global);
        return ole::kSOk;
      }
    if (stored_.size() < kClipStoredFormats) stored_.emplace_back(f.format, std::move(m.global));
    return ole::kSOk;  // a ninth format is dropped
  }

  // Asynchronous operation.
  HRESULT SetAsyncMode(bool on) override { return async_mode_ = on, ole::kSOk; }
  HRESULT GetAsyncMode(bool* on) override { return *on = async_mode_, ole::kSOk; }
  HRESULT InOperation(bool* in) override { return *in = in_op_.load(), ole::kSOk; }
  HRESULT StartOperation() override {
    copy_ = clip_next_copy_number();
    in_op_ = true;
    if (offer_ != 0) {
      char v[200];
      std::snprintf(v, sizeof v, R"({"send":%u,"got":0,"total":0,"state":"run","error":0,"copy":%u,"begin":true})",
                    offer_, copy_.load());
      send(v);
    }
    return ole::kSOk;
  }
  HRESULT EndOperation(HRESULT result) override {
    const bool was = in_op_.exchange(false);
    if (!ole::failed(result)) {
      clip_log("a paste from the other computer ended");
      return ole::kSOk;
    }
    int notice = -2;
    if (was && offer_ != 0) {
      const bool cancelled = result == ole::kEAbort || result == ole::kErrorCancelled ||
                             result == ole::kCopyEngineUserCancelled;
      char v[200];
      std::snprintf(v, sizeof v, R"({"send":%u,"got":0,"total":0,"state":"%s","error":%d,"copy":%u})", offer_,
                    cancelled ? "cancelled" : "failed", cancelled ? 6 : 4, copy_.load());
      notice = send(v);
    }
    clip_log("a paste from the other computer ended with an error (HRESULT 0x%08x, offer %u, started %ld, epoch %llu, "
             "notice %d)",
             static_cast<uint32_t>(result), offer_, was ? 1L : 0L, static_cast<unsigned long long>(session_), notice);
    return ole::kSOk;
  }

  ClipHolder* holder() const { return h_; }

private:
  bool stored(uint16_t fmt) {
    std::lock_guard g(formats_m_);
    for (const auto& s : stored_)
      if (s.first == fmt) return true;
    return false;
  }
  int send(const char* value) {
    Use use(h_);
    if (!use.link) return -2;
    return use.link->send_control_to(session_, "transfer", value);
  }
  // Under list_m_; loaded once, a failure is kept.
  bool load_list() {
    if (list_state_ == 0) {
      std::vector<uint8_t> bytes;
      list_state_ = 255;
      int left_out = 0;
      if (clip_pull_item(h_, offer_, 0, kClipListLimit, 30'000, bytes) &&
          clip_list_entries(bytes.data(), bytes.size(), list_, &left_out))
        list_state_ = 1;
      if (left_out) clip_log("%d names longer than Windows takes left out", left_out);
    }
    return list_state_ == 1;
  }

  ClipHolder* h_;
  uint32_t offer_;
  uint64_t session_ = 0;
  std::u16string text_;
  bool has_text_ = false, has_files_ = false, picture_only_ = false;
  std::mutex formats_m_;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> stored_;
  std::mutex list_m_;
  std::vector<ClipListEntry> list_;
  int list_state_ = 0;
  std::vector<uint8_t> picture_;
  bool picture_pulled_ = false;
  bool async_mode_ = true;
  std::atomic<bool> in_op_{false};
  std::atomic<uint32_t> copy_{0};
};

std::shared_ptr<ole::DataObject> clip_data_object_new(ClipHolder* h, const TransferOffer& offer) {
  return std::make_shared<ClipDataObject>(h, offer);
}

// ---- the promise ----------------------------------------------------------------------------------

namespace {
std::shared_ptr<ClipDataObject> g_promise;  // touched only on clipboard threads
bool g_window_recorded = false;

void repair_missed_notice() {
  auto& cb = ole::clipboard();
  cb.destroy_notice();
  clip_log("another program took the clipboard, and OLE did not hear of it: %s",
           cb.is_current(g_promise.get()) ? "it still holds our promise" : "told now");
  g_window_recorded = false;
}
}  // namespace

int clip_put_promise(ClipHolder* h, const TransferOffer& offer) {
  clip_com_security_pass();
  auto obj = std::make_shared<ClipDataObject>(h, offer);
  auto& cb = ole::clipboard();
  HRESULT r = cb.set(obj);
  if (r == ole::kCoENotInitialized) {
    cb.ole_initialize();
    r = cb.set(obj);
  }
  if (ole::failed(r)) {
    clip_log("the other computer's copy could not be put here (0x%08lx)", static_cast<unsigned long>(static_cast<uint32_t>(r)));
    return -1;
  }
  g_promise = std::move(obj);
  g_window_recorded = cb.owner() == ole::Clipboard::kOleWindow;
  clip_log("the other computer copied %d thing(s): promised here, pulled when pasted", offer.count);
  return 0;
}

int clip_promise_still_ours() {
  auto& cb = ole::clipboard();
  if (!g_promise || !cb.is_current(g_promise.get()) || !g_window_recorded) return 0;
  if (cb.owner() != ole::Clipboard::kOleWindow) {
    repair_missed_notice();
    return 0;
  }
  return 1;
}

void clip_revoke_promise(ClipHolder* h) {
  if (!g_promise || (h && g_promise->holder() != h)) return;
  auto& cb = ole::clipboard();
  if (cb.is_current(g_promise.get()) && g_window_recorded) {
    if (cb.owner() == ole::Clipboard::kOleWindow)
      cb.set(nullptr);
    else
      repair_missed_notice();
  }
  g_promise.reset();
  g_window_recorded = false;
}

std::shared_ptr<ole::DataObject> clip_current_promise() { return g_promise; }

}  // namespace kvx::clip
