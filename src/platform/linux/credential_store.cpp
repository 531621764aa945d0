/*
 * Reads, stores and deletes secrets in the desktop's Secret Service through libsecret, keyed by a
 * service and account pair. Each call first takes the shared connection and returns its stored
 * error if it could not be opened, then builds a fresh attribute table that is released on every
 * return path. The calls are synchronous, so the calling thread waits for the service to answer.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace vexlo::platform {

namespace {

// Items are found by their two attributes alone, whatever schema name wrote them.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        // Value-initialising zeroes the unused attribute slots; libsecret stops at the first null
        // name, so the list ends after the two set below.
        SecretSchema schema{};
        schema.name = "com.qarnelix.launcher.Credential";
        schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return &s;
}

struct Client {
    SecretService* service = nullptr;
    std::string error;
};

// Consumes the error: the message is copied before g_error_free releases it, so callers must not
// touch the GError afterwards. A null error or message yields the fallback.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// The connection to the Secret Service, opened once; its failure is kept.
const Client& client() {
    static Client c;
    static std::once_flag once;
    // Concurrent first callers wait here until the attempt finishes. A failed attempt also counts
    // as done, so later calls return the same error without reconnecting.
    std::call_once(once, [] {
        GError* error = nullptr;
        c.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!c.service) c.error = take_error(error, "o Secret Service não respondeu");
    });
    return c;
}

// The table frees its keys and values with g_free, so even the literal names must be heap copies.
// g_strndup adds the terminator that a string_view may lack.
GHashTable* attributes(std::string_view service, std::string_view account) {
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attrs, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(attrs, g_strdup("account"), g_strndup(account.data(), account.size()));
    return attrs;
}

struct AttrsDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attrs = std::unique_ptr<GHashTable, AttrsDeleter>;

}  // namespace

std::expected<std::optional<std::string>, std::string> credential_read(std::string_view service,
                                                                       std::string_view account) {
    const Client& c = client();
    if (!c.service) return std::unexpected(c.error);
    Attrs attrs(attributes(service, account));
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(c.service, schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(take_error(error, "falha ao ler"));
    // Null without an error means no item matched, which callers receive as an empty optional
    // rather than a failure.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, before the unref below can free the bytes, so a secret containing NUL
    // bytes is not cut short.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

std::expected<void, std::string> credential_write(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
    const Client& c = client();
    if (!c.service) return std::unexpected(c.error);
    Attrs attrs(attributes(service, account));
    const std::string label = std::string(service) + " (" + std::string(account) + ")";
    // SecretValue keeps its own copy of the bytes, and our reference is dropped once the store
    // call returns, whether it succeeded or not.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_service_store_sync(c.service, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_error(error, "falha ao gravar"));
    return {};
}

std::expected<void, std::string> credential_delete(std::string_view service, std::string_view account) {
    const Client& c = client();
    if (!c.service) return std::unexpected(c.error);
    Attrs attrs(attributes(service, account));
    GError* error = nullptr;
    // FALSE without an error means nothing matched: already gone.
    secret_service_clear_sync(c.service, schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(take_error(error, "falha ao apagar"));
    return {};
}

}  // namespace vexlo::platform
