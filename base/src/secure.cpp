#include "quil/base/secure.h"

#include <sodium.h>

#include <cstring>

namespace quil {

void secure_zero(void* p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}

void secure_stack_zero(size_t n) { sodium_stackzero(n); }

SecretBytes::SecretBytes(const void* p, size_t n) : data_(n) {
  if (n) std::memcpy(data_.data(), p, n);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    clear();
    append(o.data(), o.size());
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = std::move(o.data_);
  }
  return *this;
}

void SecretBytes::clear() {
  secure_zero(data_.data(), data_.size());
  data_.clear();
  data_.shrink_to_fit();
}

void SecretBytes::resize(size_t n) {
  if (n <= data_.capacity()) {
    if (n < data_.size()) secure_zero(data_.data() + n, data_.size() - n);
    data_.resize(n);
    return;
  }
  std::vector<uint8_t> bigger(n);
  if (!data_.empty()) std::memcpy(bigger.data(), data_.data(), data_.size());
  clear();
  data_ = std::move(bigger);
}

void SecretBytes::append(const void* p, size_t n) {
  size_t old = data_.size();
  resize(old + n);
  if (n) std::memcpy(data_.data() + old, p, n);
}

bool SecretBytes::operator==(const SecretBytes& o) const { return equal_ct(span(), o.span()); }

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quil
