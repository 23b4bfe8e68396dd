// The picture cache (sealed pictures as fetched, one file per slot and hash) and the presence ticket.
#include <system_error>

#include "quil/account/book.h"
#include "quil/account/book_calls.h"
#include "quil/base/atomic_file.h"

namespace quil::account {

namespace fs = std::filesystem;

std::optional<fs::path> pictures_cache_path(AccountClient& c, std::string_view slot, std::string_view hash) {
  auto dir = client_cache_dir(c);
  // Both parts are digests; anything else (a separator, "..") is refused before a file is touched.
  if (!dir || !pictures_hash_text(slot) || !pictures_hash_text(hash)) return std::nullopt;
  return *dir / "pictures" / (std::string(slot) + "-" + std::string(hash) + ".bin");
}

void pictures_cache_prune(AccountClient& c, std::string_view slot) {
  auto dir = client_cache_dir(c);
  if (!dir || !pictures_hash_text(slot)) return;
  std::error_code ec;
  fs::directory_iterator it(*dir / "pictures", ec);
  if (ec) return;
  const std::string prefix = std::string(slot) + "-";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void pictures_cache_store(AccountClient& c, std::string_view slot, std::string_view hash,
                          std::span<const uint8_t> bytes) {
  auto path = pictures_cache_path(c, slot, hash);
  if (!path) return;
  pictures_cache_prune(c, slot);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  (void)write_file_atomic(path->string(), bytes, 0600);
}

void presence_cache_clear(AccountClient& c) { c.presence.lock()->reset(); }

}  // namespace quil::account
