#pragma once
// Memory that holds secrets: wiped in a way the compiler cannot drop, whenever it goes out of use.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil {

void secure_zero(void* p, size_t n);
// Wipes `n` bytes of the stack below the caller's frame: what the functions it called left in their
// dead frames, the registers the dynamic linker saves there on a first call included.
void secure_stack_zero(size_t n);

// A byte buffer for seeds, keys and passwords. Wiped on destruction, on clear and before it regrows.
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n) {}
  SecretBytes(const void* p, size_t n);
  explicit SecretBytes(std::span<const uint8_t> s) : SecretBytes(s.data(), s.size()) {}
  SecretBytes(const SecretBytes& o) : SecretBytes(o.data(), o.size()) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { clear(); }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return {data_.data(), data_.size()}; }
  std::span<const uint8_t> span() const { return {data_.data(), data_.size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }

  void clear();
  // Resizes, wiping the old storage when the bytes have to move.
  void resize(size_t n);
  void append(const void* p, size_t n);

  bool operator==(const SecretBytes& o) const;

private:
  std::vector<uint8_t> data_;
};

// Constant-time comparison of two equal-length byte ranges (false when lengths differ).
bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quil
