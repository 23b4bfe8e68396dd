#include "quil/platform/credentials.h"

#include <libsecret/secret.h>

#include <mutex>
#include <set>

#include "quil/base/secure.h"

namespace quil::credentials {

namespace {

const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by their attributes alone.
  static const SecretSchema s = {"org.quilmar.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string failure(const char* what, GError* err) {
  std::string text = std::string("credential store: ") + what;
  if (err) {
    text += ": ";
    text += err->message;
    g_error_free(err);
  }
  return text;
}

GHashTable* attributes(const std::string& entry) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(kService.data()));
  g_hash_table_insert(a, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  return a;
}

// SECRET_SEARCH_ALL without UNLOCK: locked items come back too, still locked.
GList* matching_items(SecretService* service, const std::string& entry, GError** err) {
  GHashTable* attrs = attributes(entry);
  GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, err);
  g_hash_table_unref(attrs);
  return items;
}

// The unlocks waiting on a prompt, to be cancelled when the program quits (and none after that).
struct PendingUnlocks {
  std::mutex m;
  std::set<GCancellable*> waiting;
  bool ended = false;
};
PendingUnlocks& pending_unlocks() {
  static PendingUnlocks p;
  return p;
}

// A prompt nobody answers is given up after this: the caller holds the account's retry meanwhile.
constexpr guint kUnlockLimitSeconds = 120;

struct UnlockCall {
  GMainLoop* loop;
  GAsyncResult* result = nullptr;
};

// Waits for the service's unlock (and its prompt) on a loop of this thread's own, until it answers,
// the limit passes or keystore_unlocks_end() cancels it. A cancelled prompt is dismissed at the service.
gint unlock_cancellable(SecretService* service, GList* objects, GList** unlocked, GError** err) {
  GCancellable* cancel = g_cancellable_new();
  PendingUnlocks& p = pending_unlocks();
  {
    std::lock_guard l(p.m);
    if (p.ended) {
      g_object_unref(cancel);
      g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the program is quitting");
      return -1;
    }
    p.waiting.insert(cancel);
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  UnlockCall call{g_main_loop_new(context, FALSE)};
  GSource* limit = g_timeout_source_new_seconds(kUnlockLimitSeconds);
  g_source_set_callback(
      limit, [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(limit, context);
  secret_service_unlock(
      service, objects, cancel,
      [](GObject*, GAsyncResult* r, gpointer c) {
        auto* uc = static_cast<UnlockCall*>(c);
        uc->result = G_ASYNC_RESULT(g_object_ref(r));
        g_main_loop_quit(uc->loop);
      },
      &call);
  g_main_loop_run(call.loop);
  const gint n = secret_service_unlock_finish(service, call.result, unlocked, err);
  g_object_unref(call.result);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_main_loop_unref(call.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  {
    std::lock_guard l(p.m);
    p.waiting.erase(cancel);
  }
  g_object_unref(cancel);
  return n;
}

}  // namespace

void keystore_unlocks_end() {
  PendingUnlocks& p = pending_unlocks();
  std::lock_guard l(p.m);
  p.ended = true;
  for (GCancellable* c : p.waiting) g_cancellable_cancel(c);
}

tl::expected<std::optional<std::string>, std::string> keystore_get(std::string_view name) {
  const std::string entry(name);
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return tl::unexpected(failure("no Secret Service", err));
  GList* items = matching_items(service, entry, &err);
  if (err) {
    g_object_unref(service);
    return tl::unexpected(failure("search failed", err));
  }
  tl::expected<std::optional<std::string>, std::string> out = std::optional<std::string>();
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      out = tl::unexpected(failure(kLocked.data(), nullptr));
      break;
    }
    if (!secret_item_load_secret_sync(item, nullptr, &err)) {
      out = tl::unexpected(failure("cannot read the entry", err));
      break;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      out = tl::unexpected(failure("cannot read the entry", nullptr));
      break;
    }
    const gchar* text = secret_value_get_text(value);
    if (!text) out = tl::unexpected(failure("the entry is not text", nullptr));
    else out = std::optional<std::string>(text);
    secret_value_unref(value);
    break;
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return out;
}

tl::expected<void, std::string> keystore_put(std::string_view name, std::string_view value) {
  const std::string entry(name);
  const std::string label = std::string(kService) + " " + entry;
  // The store takes the text NUL-ended: this copy is wiped before it goes back to the heap. libsecret
  // copies it again into memory of its own (its secret value, the D-Bus message to the service), which
  // this program cannot reach.
  std::string text(value);
  GError* err = nullptr;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                     nullptr, &err, "service", kService.data(), "entry",
                                                     entry.c_str(), nullptr);
  secure_zero(text.data(), text.size());
  if (!stored) return tl::unexpected(failure("cannot store the entry", err));
  return {};
}

tl::expected<void, std::string> keystore_delete(std::string_view name) {
  const std::string entry(name);
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return tl::unexpected(failure("no Secret Service", err));
  // The clear deletes only the items it can reach and answers FALSE without an error both when nothing
  // matched and when every match is locked. So the entry counts as removed only once the service itself
  // lists no match, locked or not (its answer, not an item's state cached here before a lock).
  GHashTable* attrs = attributes(entry);
  const gboolean cleared = secret_service_clear_sync(service, schema(), attrs, nullptr, &err);
  g_hash_table_unref(attrs);
  tl::expected<void, std::string> out;
  if (!cleared && err) {
    out = tl::unexpected(failure("cannot remove the entry", err));
  } else {
    GVariantBuilder match;
    g_variant_builder_init(&match, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&match, "{ss}", "service", kService.data());
    g_variant_builder_add(&match, "{ss}", "entry", entry.c_str());
    GVariant* found = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems", g_variant_new("(a{ss})", &match),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!found) {
      out = tl::unexpected(failure("cannot look for the entry", err));
    } else {
      GVariant* unlocked = nullptr;
      GVariant* locked = nullptr;
      g_variant_get(found, "(@ao@ao)", &unlocked, &locked);
      if (g_variant_n_children(locked) > 0)
        out = tl::unexpected(failure("cannot remove the entry: the entry is locked", nullptr));
      else if (g_variant_n_children(unlocked) > 0)
        out = tl::unexpected(failure("cannot remove the entry: it is still stored", nullptr));
      g_variant_unref(unlocked);
      g_variant_unref(locked);
      g_variant_unref(found);
    }
  }
  g_object_unref(service);
  return out;
}

tl::expected<void, std::string> keystore_unlock() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return tl::unexpected(failure("no Secret Service", err));
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService.data()));
  GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    g_object_unref(service);
    return tl::unexpected(failure("search failed", err));
  }
  GList* locked = nullptr;
  for (GList* l = items; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked = g_list_prepend(locked, l->data);
  // A keyring without an entry of ours yet is unlocked too: the first entry goes there. A service
  // without a default collection has nothing more to unlock.
  SecretCollection* fallback =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (fallback && secret_collection_get_locked(fallback)) locked = g_list_prepend(locked, fallback);
  tl::expected<void, std::string> out;
  const guint asked = g_list_length(locked);
  if (asked > 0) {
    GList* unlocked = nullptr;
    // Blocks until the person answers the service's prompt, the limit passes or the program quits.
    const gint n = unlock_cancellable(service, locked, &unlocked, &err);
    g_list_free_full(unlocked, g_object_unref);
    if (err) out = tl::unexpected(failure("cannot unlock", err));
    // None unlocked: the prompt was dismissed. What is still locked after a partial answer shows at
    // the next read.
    else if (n <= 0) out = tl::unexpected(failure("the password storage stayed locked", nullptr));
  }
  g_list_free(locked);
  if (fallback) g_object_unref(fallback);
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return out;
}

}  // namespace quil::credentials
