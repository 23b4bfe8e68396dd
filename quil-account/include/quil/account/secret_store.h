#pragma once
// The account client's store of named secrets (the OS credential store behind it), with four
// operations in this order: read_opt, read, write, remove. Failures are texts from the store itself;
// they never contain an entry's value.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::account {

// Credential-store entries of the signed-in session.
inline constexpr std::string_view kRefreshOwnerEntry = "account-refresh-owner";
inline constexpr std::string_view kRefreshTokenEntry = "account-refresh-token";
inline constexpr std::string_view kBookVersionEntry = "address-book-version";

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // The entry's text; none when it is absent or cannot be read (the failure is dropped).
  virtual std::optional<std::string> read_opt(std::string_view name) = 0;
  // The entry's text; nullopt when the entry does not exist; an error text when the store cannot be read.
  virtual tl::expected<std::optional<std::string>, std::string> read(std::string_view name) = 0;
  virtual tl::expected<void, std::string> write(std::string_view name, std::string_view text) = 0;
  // Removes the entry; an absent entry is no failure, and failures are not reported.
  virtual void remove(std::string_view name) = 0;
};

// A store held in memory, with switches that make reads or writes fail. Used in tests and by tools
// that run the account code without an OS credential store. Entries hold tokens: a value replaced,
// removed or left at the end is wiped before its memory goes back.
class MemorySecretStore final : public SecretStore {
public:
  MemorySecretStore() = default;
  MemorySecretStore(const MemorySecretStore&) = delete;
  MemorySecretStore& operator=(const MemorySecretStore&) = delete;
  ~MemorySecretStore() override;
  std::optional<std::string> read_opt(std::string_view name) override;
  tl::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  tl::expected<void, std::string> write(std::string_view name, std::string_view text) override;
  void remove(std::string_view name) override;
  // The removal with its failure, as the OS layer reports it.
  tl::expected<void, std::string> remove_checked(std::string_view name);

  // When set, every read (or write, or removal) fails with this text.
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  void fail_removes(std::optional<std::string> text);
  std::optional<std::string> peek(std::string_view name) const;
  size_t writes() const;
  // Every operation asked of the store, failed ones included.
  size_t calls() const;

private:
  mutable std::mutex m_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> read_error_, write_error_, remove_error_;
  size_t writes_ = 0;
  size_t calls_ = 0;
};

}  // namespace quil::account
