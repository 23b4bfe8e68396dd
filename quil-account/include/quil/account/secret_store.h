#pragma once
// The account client's store of named secrets (the OS credential store behind it). Only the two
// operations the account cryptography needs: read an entry, write an entry. Failures are texts from
// the store itself; they never contain an entry's value.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::account {

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // The entry's text; nullopt when the entry does not exist; an error text when the store cannot be read.
  virtual tl::expected<std::optional<std::string>, std::string> read(std::string_view name) = 0;
  virtual tl::expected<void, std::string> write(std::string_view name, std::string_view text) = 0;
};

// A store held in memory, with switches that make reads or writes fail. Used in tests and by tools
// that run the account code without an OS credential store.
class MemorySecretStore final : public SecretStore {
public:
  tl::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  tl::expected<void, std::string> write(std::string_view name, std::string_view text) override;

  // When set, every read (or write) fails with this text.
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  std::optional<std::string> peek(std::string_view name) const;
  size_t writes() const;

private:
  mutable std::mutex m_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> read_error_, write_error_;
  size_t writes_ = 0;
};

}  // namespace quil::account
