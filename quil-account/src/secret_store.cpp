#include "quil/account/secret_store.h"

#include "quil/base/secure.h"

namespace quil::account {

MemorySecretStore::~MemorySecretStore() {
  for (auto& [name, value] : entries_) secure_zero(value.data(), value.size());
}

std::optional<std::string> MemorySecretStore::read_opt(std::string_view name) {
  auto v = read(name);
  return v ? std::move(*v) : std::nullopt;
}

tl::expected<std::optional<std::string>, std::string> MemorySecretStore::read(std::string_view name) {
  std::lock_guard lk(m_);
  ++calls_;
  if (read_error_) return tl::unexpected(*read_error_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

tl::expected<void, std::string> MemorySecretStore::write(std::string_view name, std::string_view text) {
  std::lock_guard lk(m_);
  ++calls_;
  if (write_error_) return tl::unexpected(*write_error_);
  auto [it, added] = entries_.try_emplace(std::string(name));
  if (!added) secure_zero(it->second.data(), it->second.size());  // the value replaced may be a token
  it->second.assign(text.data(), text.size());
  ++writes_;
  return {};
}

void MemorySecretStore::remove(std::string_view name) { (void)remove_checked(name); }

tl::expected<void, std::string> MemorySecretStore::remove_checked(std::string_view name) {
  std::lock_guard lk(m_);
  ++calls_;
  if (remove_error_) return tl::unexpected(*remove_error_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    secure_zero(it->second.data(), it->second.size());
    entries_.erase(it);
  }
  return {};
}

void MemorySecretStore::fail_removes(std::optional<std::string> text) {
  std::lock_guard lk(m_);
  remove_error_ = std::move(text);
}

size_t MemorySecretStore::calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

void MemorySecretStore::fail_reads(std::optional<std::string> text) {
  std::lock_guard lk(m_);
  read_error_ = std::move(text);
}

void MemorySecretStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard lk(m_);
  write_error_ = std::move(text);
}

std::optional<std::string> MemorySecretStore::peek(std::string_view name) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t MemorySecretStore::writes() const {
  std::lock_guard lk(m_);
  return writes_;
}

}  // namespace quil::account
