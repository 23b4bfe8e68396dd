// The credential store against a real Secret Service (a private one, private_keyring.h).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "private_keyring.h"
#include "quil/account/device_identity.h"
#include "quil/desktop/account/stores.h"
#include "quil/platform/credentials.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::test::Keyring;

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

TEST_F(Keyring, ReadWriteRemoveAbsent) {
  using namespace credentials;
  EXPECT_EQ(keystore_get("quil-test-absent").value(), std::nullopt);
  ASSERT_TRUE(keystore_delete("quil-test-absent"));
  ASSERT_TRUE(keystore_put("quil-test-a", "one"));
  ASSERT_TRUE(keystore_put("quil-test-a", "two\nlines é"));  // replaces, one item per entry
  EXPECT_EQ(keystore_get("quil-test-a").value(), "two\nlines é");
  ASSERT_TRUE(keystore_put("quil-test-b", "other"));
  ASSERT_TRUE(keystore_delete("quil-test-a"));
  EXPECT_EQ(keystore_get("quil-test-a").value(), std::nullopt);
  EXPECT_EQ(keystore_get("quil-test-b").value(), "other");
  // Nothing locked: the unlock asks nothing (no prompt, which would wait for a person here) and succeeds.
  auto unlocked = keystore_unlock();
  EXPECT_TRUE(unlocked) << unlocked.error();

  // The stores over the real keyring: an identity made once, then pinned at the next start.
  AccountSecretStore store;
  auto id = account::device_load_or_create_identity(store);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.write("account-refresh-token", "rt"));
  auto loaded = account_store_load_identity();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->read("device-keys").value(), id->stored_text());
}

// Last in this program: the default collection stays locked afterwards.
TEST_F(Keyring, ZLockedIsAFailureNotAbsent) {
  ASSERT_TRUE(credentials::keystore_put("quil-test-locked", "secret"));
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(service, nullptr);
  SecretCollection* coll = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr);
  GList* objs = g_list_append(nullptr, coll);
  secret_service_lock_sync(service, objs, nullptr, nullptr, &err);
  g_list_free(objs);
  ASSERT_EQ(err, nullptr);
  auto r = credentials::keystore_get("quil-test-locked");
  ASSERT_FALSE(r) << "read a locked entry as " << (r->has_value() ? "present" : "absent");
  EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
  // Nor is a removal the locked collection refuses reported as done: the entry is still there.
  auto removed = credentials::keystore_delete("quil-test-locked");
  ASSERT_FALSE(removed) << "a locked entry reported as removed";
  EXPECT_NE(removed.error().find("locked"), std::string::npos) << removed.error();
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(credentials::kService.data()));
  g_hash_table_insert(attrs, const_cast<char*>("entry"), const_cast<char*>("quil-test-locked"));
  GList* left = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  EXPECT_EQ(g_list_length(left), 1u);
  g_list_free_full(left, g_object_unref);
  // A pinned identity is still served from memory.
  PinnedIdentityStore pinned(account::device_new_identity().stored_text());
  EXPECT_TRUE(pinned.read("device-keys"));
  g_object_unref(coll);
  g_object_unref(service);
}

// After the test above, whose collection stays locked: once the program quits, an unlock fails at
// once instead of showing a prompt that the quit would wait on. (The last test here that unlocks.)
TEST_F(Keyring, ZNoUnlockPromptsAfterTheQuit) {
  credentials::keystore_unlocks_end();
  const auto asked = std::chrono::steady_clock::now();
  auto later = credentials::keystore_unlock();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().find("quitting"), std::string::npos) << later.error();
}

TEST(KeyringAbsent, NoBusIsAFailureText) {
  // A process of its own: the Secret Service connection is made once per process.
  const std::string cmd = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus QUIL_NO_BUS_CHILD=1 '" + self_exe() +
                          "' --gtest_filter=KeyringAbsentChild.* >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(KeyringAbsentChild, Run) {
  if (!std::getenv("QUIL_NO_BUS_CHILD")) return;  // runs only as the child of the test above
  auto r = credentials::keystore_get("anything");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("credential store: ", 0), 0u) << r.error();
  EXPECT_FALSE(credentials::keystore_put("anything", "x"));
}

}  // namespace
}  // namespace quil::desktop
