// The worker's owner bindings: the file, the cache, the reservation and the address keys.
#include <gtest/gtest.h>

#include "quil/host/access/owner_bindings.h"
#include "temp_folder.h"

using namespace quil::host;

namespace {

const std::string kHost(64, 'a');

Entry entry(int i, const std::string& host = kHost) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", i);
  return Entry{OwnerDiscoveryKind::v1, "acc" + std::to_string(i), host, std::string(60, '5') + buf};
}

}  // namespace

TEST(WorkerOwnerBindings, FileLoadAndSave) {
  TempFolder dir;
  auto empty = owner_bindings_load(dir.path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1u);
  EXPECT_TRUE(empty->entries.empty());

  dir.write("owner-bindings.json", "\xc3\x28");
  EXPECT_EQ(owner_bindings_load(dir.path).error(), kOwnerBindingReadFailed);
  EXPECT_EQ(dir.read("owner-bindings.json.damaged"), "\xc3\x28");
  dir.write("owner-bindings.json", "{}");
  EXPECT_EQ(owner_bindings_load(dir.path).error(), kInvalidOwnerBindings);
  EXPECT_EQ(dir.read("owner-bindings.json.damaged"), "{}");

  Bindings b = owner_binding_empty();
  ASSERT_TRUE(owner_binding_put(b, "acc", kHost, std::string(64, '5')));
  ASSERT_TRUE(owner_bindings_save(dir.path, b));
  EXPECT_EQ(*owner_binding_save_json(*owner_bindings_load(dir.path)), *owner_binding_save_json(b));
  EXPECT_EQ(owner_bindings_save(dir.path + "/no/such/folder", b).error(), kOwnerBindingWriteFailed);
}

TEST(WorkerOwnerBindings, CacheAndReservation) {
  Bindings b = owner_binding_empty();
  ASSERT_TRUE(owner_binding_put(b, "acc1", kHost, std::string(64, '5')));
  ASSERT_TRUE(owner_binding_put(b, "acc2", std::string(64, 'b'), std::string(64, '6')));
  ASSERT_TRUE(owner_binding_put(b, "acc3", kHost, std::string(64, '7')));

  OwnerBindingCache cache;
  owner_binding_cache_replace(cache, b, std::string(64, 'A'));  // upper case finds lower case
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries[1].account_id, "acc3");
  EXPECT_EQ(cache.expected_account, "acc3");
  EXPECT_EQ(cache.alias_count, 2u);

  EXPECT_EQ(owner_binding_reserve(cache, 21, 60).error(), kOwnerBindingUnavailable);
  EXPECT_EQ(cache.alias_count, 2u);
  EXPECT_TRUE(owner_binding_reserve(cache, 20, 60));
  EXPECT_EQ(cache.alias_count, 20u);
  EXPECT_EQ(owner_binding_reserve(cache, 1, 90).error(), kOwnerBindingUnavailable);
  EXPECT_TRUE(owner_binding_reserve(cache, 0, 90));

  owner_binding_cache_disable(cache);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.expected_account);
  EXPECT_EQ(owner_binding_reserve(cache, 0, 0).error(), kOwnerBindingUnavailable);
  owner_binding_cache_replace(cache, b, kHost);
  EXPECT_TRUE(cache.entries.empty());
}

TEST(WorkerOwnerBindings, AddressKeys) {
  std::vector<Key32> pair_keys(60);
  std::vector<Entry> entries;
  for (int i = 0; i < 21; ++i) entries.push_back(entry(i));
  EXPECT_EQ(owner_binding_check_alias(entries, pair_keys).error(), kOwnerBindingAliasCapacity);
  entries.pop_back();
  auto keys = owner_binding_check_alias(entries, pair_keys);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 80u);
  EXPECT_EQ(quil::hex_encode((*keys)[79]), entries[19].secret);  // pairs first, then secrets in order
  entries[3].secret = std::string(63, '5');
  EXPECT_EQ(owner_binding_check_alias(entries, pair_keys).error(), kInvalidOwnerBindings);
}
