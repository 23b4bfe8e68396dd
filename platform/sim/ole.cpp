#include "quil/platform/ole.h"

#include <algorithm>
#include <cstring>
#include <map>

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
