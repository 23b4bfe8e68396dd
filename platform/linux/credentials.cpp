#include "quil/platform/credentials.h"

#include <libsecret/secret.h>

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

}  // namespace

tl::expected<std::optional<std::string>, std::string> keystore_get(std::string_view name) {
  const std::string entry(name);
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return tl::unexpected(failure("no Secret Service", err));
  GHashTable* attrs = attributes(entry);
  // SECRET_SEARCH_ALL without UNLOCK: locked items come back too, still locked.
  GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    g_object_unref(service);
    return tl::unexpected(failure("search failed", err));
  }
  tl::expected<std::optional<std::string>, std::string> out = std::optional<std::string>();
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      out = tl::unexpected(failure("the entry is locked", nullptr));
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
  const std::string entry(name), text(value);
  const std::string label = std::string(kService) + " " + entry;
  GError* err = nullptr;
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &err,
                                  "service", kService.data(), "entry", entry.c_str(), nullptr))
    return tl::unexpected(failure("cannot store the entry", err));
  return {};
}

tl::expected<void, std::string> keystore_delete(std::string_view name) {
  const std::string entry(name);
  GError* err = nullptr;
  // FALSE without an error means nothing matched: an absent entry counts as removed.
  if (!secret_password_clear_sync(schema(), nullptr, &err, "service", kService.data(), "entry", entry.c_str(),
                                  nullptr) &&
      err)
    return tl::unexpected(failure("cannot remove the entry", err));
  return {};
}

}  // namespace quil::credentials
