#include "account/secret_store.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <libsecret/secret.h>

#include "core/result.h"

namespace zolta::auth {

namespace {

constexpr char const* SECRETS_BUS_NAME = "org.freedesktop.secrets";
// How long the check waits for the bus to answer whether the Secret Service is there.
constexpr int NAME_OWNER_TIMEOUT_MS = 2000;

// Items are found by their two attributes alone, so an item made by another tool with the same service and
// account (`secret-tool store service zolta account ...`) is the same secret.
SecretSchema const* zolta_secret_schema()
{
    static SecretSchema const schema = [] {
        SecretSchema made {};
        made.name = "com.quorvex.app.Secret";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0].name = "service";
        made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        made.attributes[1].name = "account";
        made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return made;
    }();
    return &schema;
}

std::string take_gerror_text(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// GLib starts a bus of its own (through dbus-launch) when asked for the session bus of a session that names
// none; asking only where a bus is named keeps the check from leaving such a bus behind.
bool session_bus_is_named()
{
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    char const* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir)
        return false;
    std::error_code error;
    return std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", error);
}

GDBusConnection* session_bus()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    // NOTE: The shared session connection ends the whole process when the bus goes away, unless told not to;
    // losing the desktop's bus must only make the secrets unreachable.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

class SecretServiceStore final : public SecretStore {
public:
    SecretServiceStore(SecretService* service, std::string service_name)
        : m_service(service)
        , m_service_name(std::move(service_name))
    {
    }

    ~SecretServiceStore() override { g_object_unref(m_service); }

    SecretServiceStore(SecretServiceStore const&) = delete;
    SecretServiceStore& operator=(SecretServiceStore const&) = delete;

    Result<std::optional<std::string>> get(std::string_view key) override
    {
        std::string const account(key);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(zolta_secret_schema(), nullptr, &error, "service",
            m_service_name.c_str(), "account", account.c_str(), nullptr);
        if (error)
            return fail(take_gerror_text(error));
        if (!found)
            return std::optional<std::string>();
        std::string value(found);
        secret_password_free(found);
        return std::optional(std::move(value));
    }

    Result<void> set(std::string_view key, std::string_view value) override
    {
        std::string const account(key);
        std::string const secret(value);
        std::string const label = m_service_name + " " + account;
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(zolta_secret_schema(), SECRET_COLLECTION_DEFAULT,
            label.c_str(), secret.c_str(), nullptr, &error, "service", m_service_name.c_str(), "account",
            account.c_str(), nullptr);
        if (!stored)
            return fail(take_gerror_text(error));
        return {};
    }

    Result<void> remove(std::string_view key) override
    {
        std::string const account(key);
        GError* error = nullptr;
        // FALSE without an error means there was nothing to remove.
        secret_password_clear_sync(zolta_secret_schema(), nullptr, &error, "service", m_service_name.c_str(),
            "account", account.c_str(), nullptr);
        if (error)
            return fail(take_gerror_text(error));
        return {};
    }

private:
    SecretService* m_service;
    std::string m_service_name;
};

// Whether the bus has the Secret Service's name: owned by a running service, or one the bus would start on
// demand.
bool bus_knows_secret_service(GDBusConnection* bus)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, NAME_OWNER_TIMEOUT_MS, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (owned)
        return true;

    // Many desktops start their Secret Service only when it is first asked for (D-Bus activation).
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, NAME_OWNER_TIMEOUT_MS,
        nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    bool activatable = false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    gchar const* name = nullptr;
    while (!activatable && g_variant_iter_next(names, "&s", &name))
        activatable = std::string_view(name) == SECRETS_BUS_NAME;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return activatable;
}

}

bool secret_service_answers()
{
    if (!session_bus_is_named())
        return false;
    GDBusConnection* bus = session_bus();
    if (!bus)
        return false;
    bool const known = bus_knows_secret_service(bus);
    g_object_unref(bus);
    if (!known)
        return false;

    // Opening a session starts an activatable service that is not running yet.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return false;
    }
    g_object_unref(service);
    return true;
}

Result<std::unique_ptr<SecretStore>> open_secret_service_store(std::string service)
{
    if (!session_bus_is_named())
        return fail("no session bus is named (DBUS_SESSION_BUS_ADDRESS is not set)");
    if (GDBusConnection* bus = session_bus())
        g_object_unref(bus);
    GError* error = nullptr;
    SecretService* opened = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!opened)
        return fail(take_gerror_text(error));
    return std::unique_ptr<SecretStore>(new SecretServiceStore(opened, std::move(service)));
}

}
