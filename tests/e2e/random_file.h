#pragma once
// Files of the end-to-end tests: a file of seeded random bytes written whole, and a file read whole.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace quil_e2e {

// Writes `size` bytes drawn from `seed` to `path`; the bytes written.
inline std::string write_file(const std::filesystem::path& path, size_t size, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::string data(size, '\0');
  for (char& ch : data) ch = char(g());
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  return data;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quil_e2e
