#include "quil/platform/ole.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <unistd.h>

namespace quil::ole {

namespace {
std::mutex g_formats_m;
std::map<std::string, uint16_t>& formats() {
  static std::map<std::string, uint16_t> m;
  return m;
}
}  // namespace

uint16_t register_format(const std::string& name) {
  std::lock_guard g(g_formats_m);
  auto& m = formats();
  auto it = m.find(name);
  if (it != m.end()) return it->second;
  const auto id = static_cast<uint16_t>(0xC000 + m.size());
  m.emplace(name, id);
  return id;
}

std::string format_name(uint16_t format) {
  std::lock_guard g(g_formats_m);
  for (const auto& [name, id] : formats())
    if (id == format) return name;
  return {};
}

HRESULT MemoryStream::Read(void* buffer, uint32_t count, uint32_t* got) {
  const uint64_t n = position >= bytes.size() ? 0 : std::min<uint64_t>(count, bytes.size() - position);
  if (n) std::memcpy(buffer, bytes.data() + position, n);
  position += n;
  if (got) *got = static_cast<uint32_t>(n);
  return n == count ? kSOk : kSFalse;
}

HRESULT MemoryStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
  if (written) *written = 0;
  if (position + count > fail_writes_at) return kEFail;
  if (position + count > bytes.size()) bytes.resize(position + count);
  if (count) std::memcpy(bytes.data() + position, buffer, count);
  position += count;
  if (written) *written = count;
  return kSOk;
}

HRESULT MemoryStream::Seek(int64_t move, int origin, uint64_t* pos) {
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(position)
                               : origin == 2 ? static_cast<int64_t>(bytes.size()) : -1;
  if (base < 0 || base + move < 0) return kStgEInvalidFunction;
  position = static_cast<uint64_t>(base + move);
  if (pos) *pos = position;
  return kSOk;
}

HRESULT MemoryStream::CopyTo(Stream& target, uint64_t count, uint64_t* read, uint64_t* written) {
  const uint64_t n = position >= bytes.size() ? 0 : std::min<uint64_t>(count, bytes.size() - position);
  uint32_t w = 0;
  const HRESULT h = target.Write(bytes.data() + position, static_cast<uint32_t>(n), &w);
  position += n;
  if (read) *read = n;
  if (written) *written = w;
  return h;
}

HRESULT MemoryStream::Stat(StreamStat& out, bool) {
  out = {};
  out.size = bytes.size();
  return kSOk;
}

HRESULT Clipboard::set(std::shared_ptr<DataObject> obj) {
  std::lock_guard g(m_);
  if (next_fault_ != kSOk) {
    const HRESULT h = next_fault_;
    next_fault_ = kSOk;
    if (h == kCoENotInitialized) initialized_ = false;
    return h;
  }
  if (!initialized_) return kCoENotInitialized;
  current_ = std::move(obj);
  owner_ = current_ ? kOleWindow : 0;
  return kSOk;
}

bool Clipboard::is_current(const DataObject* obj) {
  std::lock_guard g(m_);
  return obj && current_.get() == obj;
}

Clipboard::Window Clipboard::owner() {
  std::lock_guard g(m_);
  return owner_;
}

std::shared_ptr<DataObject> Clipboard::get() {
  std::lock_guard g(m_);
  return current_;
}

void Clipboard::destroy_notice() {
  std::lock_guard g(m_);
  if (owner_ != kOleWindow) current_.reset();
}

void Clipboard::taken_by_other(Window other, bool heard) {
  std::lock_guard g(m_);
  owner_ = other;
  if (heard) current_.reset();
}

void Clipboard::fail_next_set(HRESULT h) {
  std::lock_guard g(m_);
  next_fault_ = h;
}

void Clipboard::ole_initialize() {
  std::lock_guard g(m_);
  initialized_ = true;
}

void Clipboard::reset() {
  std::lock_guard g(m_);
  current_.reset();
  owner_ = 0;
  next_fault_ = kSOk;
  initialized_ = true;
}

Clipboard& clipboard() {
  static Clipboard c;
  return c;
}

}  // namespace quil::ole

// ---- marshalling ------------------------------------------------------------------------------------

namespace quil::ole {
namespace {
constexpr size_t kMarshalKept = 64;  // objects kept for a later unmarshal
constexpr uint8_t kMarshalMagic[4] = {'Q', 'O', 'B', 'J'};
std::mutex g_marshal_m;
uint64_t g_marshal_next = 1;
std::vector<std::pair<uint64_t, std::shared_ptr<DataObject>>> g_marshalled;
}  // namespace

std::vector<uint8_t> marshal_data_object(std::shared_ptr<DataObject> obj) {
  if (!obj) return {};
  std::lock_guard g(g_marshal_m);
  const uint64_t token = g_marshal_next++;
  if (g_marshalled.size() >= kMarshalKept) g_marshalled.erase(g_marshalled.begin());
  g_marshalled.emplace_back(token, std::move(obj));
  std::vector<uint8_t> out(kMarshalMagic, kMarshalMagic + 4);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(pid >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(token >> (8 * i)));
  return out;
}

HRESULT unmarshal_data_object(const uint8_t* data, size_t length, std::shared_ptr<DataObject>& out) {
  out.reset();
  if (!data || length != 16 || std::memcmp(data, kMarshalMagic, 4) != 0) return kEInvalidArg;
  uint32_t pid = 0;
  uint64_t token = 0;
  for (int i = 0; i < 4; ++i) pid |= uint32_t{data[4 + i]} << (8 * i);
  for (int i = 0; i < 8; ++i) token |= uint64_t{data[8 + i]} << (8 * i);
  if (pid != static_cast<uint32_t>(::getpid())) return kCoEObjNotConnected;
  std::lock_guard g(g_marshal_m);
  for (auto it = g_marshalled.begin(); it != g_marshalled.end(); ++it) {
    if (it->first != token) continue;
    out = std::move(it->second);
    g_marshalled.erase(it);
    return kSOk;
  }
  return kCoEObjNotConnected;
}

// ---- drag and drop ------------------------------------------------------------------------------------

HRESULT DragLayer::register_target(Window w, std::shared_ptr<DropTarget> target) {
  if (!w || !target) return kEInvalidArg;
  std::lock_guard g(m_);
  for (auto& t : targets_)
    if (t.first == w) return kDragDropEAlreadyRegistered;
  targets_.emplace_back(w, std::move(target));
  return kSOk;
}

void DragLayer::revoke_target(Window w) {
  std::shared_ptr<DropTarget> gone;  // released outside the lock
  std::lock_guard g(m_);
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (it->first != w) continue;
    gone = std::move(it->second);
    targets_.erase(it);
    return;
  }
}

std::shared_ptr<DropTarget> DragLayer::target(Window w) {
  std::lock_guard g(m_);
  for (auto& t : targets_)
    if (t.first == w) return t.second;
  return nullptr;
}

HRESULT DragLayer::do_drag_drop(std::shared_ptr<DataObject> data, DropSource& source, uint32_t allowed,
                                uint32_t* effect) {
  Person p;
  {
    std::lock_guard g(m_);
    p = person_;
  }
  if (effect) *effect = kDropEffectNone;
  if (!data) return kEInvalidArg;
  if (!p) return kDragDropSCancel;
  uint32_t e = kDropEffectNone;
  const HRESULT r = p(std::move(data), source, allowed, &e);
  if (effect) *effect = e & allowed;
  return r;
}

void DragLayer::set_person(Person p) {
  std::lock_guard g(m_);
  person_ = std::move(p);
}

void DragLayer::reset() {
  std::vector<std::pair<Window, std::shared_ptr<DropTarget>>> gone;
  std::lock_guard g(m_);
  gone.swap(targets_);
  person_ = nullptr;
}

DragLayer& drag_layer() {
  static DragLayer d;
  return d;
}

std::vector<uint8_t> hdrop_of(const std::vector<std::string>& paths) {
  std::vector<uint8_t> out(20, 0);
  out[0] = 20;  // pFiles
  for (const auto& p : paths) {
    out.insert(out.end(), p.begin(), p.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

std::vector<std::string> paths_of_hdrop(const std::vector<uint8_t>& bytes, size_t max) {
  std::vector<std::string> out;
  if (bytes.size() < 21) return out;
  const uint32_t start = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                         uint32_t{bytes[3]} << 24;
  if (start < 20 || start >= bytes.size()) return out;
  size_t i = start;
  while (i < bytes.size() && bytes[i] != 0 && out.size() < max) {
    size_t end = i;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (end == bytes.size()) return {};  // a name without its closing zero: not such a block
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + i), end - i);
    i = end + 1;
  }
  return out;
}

namespace {
class FixedDataObject final : public DataObject {
public:
  explicit FixedDataObject(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> f) : f_(std::move(f)) {}
  HRESULT GetData(const FormatEtc& fmt, Medium& out) override {
    for (auto& [format, bytes] : f_) {
      if (format != fmt.format || !(fmt.tymed & kTymedHGlobal)) continue;
      out.tymed = kTymedHGlobal;
      out.global = bytes;
      return kSOk;
    }
    return kDvEFormatEtc;
  }
  HRESULT QueryGetData(const FormatEtc& fmt) override {
    for (auto& f : f_)
      if (f.first == fmt.format && (fmt.tymed & kTymedHGlobal)) return kSOk;
    return kDvEFormatEtc;
  }
  HRESULT SetData(const FormatEtc&, Medium&&) override { return kENotImpl; }
  HRESULT EnumFormatEtc(uint32_t direction, std::vector<FormatEtc>& out) override {
    if (direction != kDataDirGet) return kENotImpl;
    out.clear();
    for (auto& f : f_) out.push_back({f.first, kTymedHGlobal, -1});
    return kSOk;
  }

private:
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> f_;
};
}  // namespace

std::shared_ptr<DataObject> make_fixed_data_object(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> formats) {
  return std::make_shared<FixedDataObject>(std::move(formats));
}

}  // namespace quil::ole
