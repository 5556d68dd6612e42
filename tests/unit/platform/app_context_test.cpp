#include <set>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "platform/app_context.h"

using namespace zolta::platform;

TEST(AppContext, GrantsExactlyTheCapabilityTable)
{
    struct Case {
        char const* window;
        bool local;
        char const* plugin;
        char const* command;
        bool allowed;
    } const cases[] = {
        { "main", true, "window", "title", true },
        { "main", true, "window", "set_title", false },
        { "main", true, "window", "internal_toggle_maximize", true },
        { "main", true, "window", "hide", false },
        { "main", true, "dialog", "open", true },
        { "main", true, "dialog", "message", true },
        { "main", true, "dialog", "ask", false },
        { "main", true, "dialog", "confirm", false },
        { "main", true, "notification", "request_permission", true },
        { "main", true, "opener", "open_url", true },
        { "main", true, "process", "restart", true },
        { "main", true, "updater", "download_and_install", true },
        { "main", true, "event", "emit", true },
        { "main", true, "deep-link", "get_current", true },
        { "main", true, "deep-link", "register", false },
        { "main", true, "autostart", "enable", false },
        { "main", true, "shell", "execute", false },
        { "main", false, "window", "title", false },
        { "other", true, "window", "title", false },
    };
    for (auto const& test : cases) {
        EXPECT_EQ(app::capability_allows(test.window, test.local, test.plugin, test.command), test.allowed)
            << test.window << " " << test.plugin << "|" << test.command;
    }
}

TEST(AppContext, CapabilityListsEachPluginOnceWithTheNotificationsInFull)
{
    auto const& capability = app::main_capability();
    std::set<std::string_view> plugins;
    for (auto const& grant : capability.grants) {
        EXPECT_TRUE(plugins.insert(grant.plugin).second) << grant.plugin;
        std::set<std::string_view> commands(grant.commands.begin(), grant.commands.end());
        EXPECT_EQ(commands.size(), grant.commands.size()) << grant.plugin;
        if (grant.plugin == "notification") {
            EXPECT_EQ(grant.commands.size(), 16u);
        }
    }
    EXPECT_EQ(plugins.size(), 15u);
}

TEST(AppContext, OpenerAllowsSettingsMailPhoneAndWebLinksOnly)
{
    for (auto const* url : { "x-apple.systempreferences:com.apple.preference.notifications", "ms-settings:notifications",
             "mailto:help@zolta.app", "tel:+84123", "http://localhost:3890/docs", "https://zolta.app" })
        EXPECT_TRUE(app::opener_allows_url(url)) << url;
    for (auto const* url : { "file:///etc/passwd", "javascript:alert(1)", "zolta://login", "smb://host/share", "",
             "HTTPS://zolta.app", " https://zolta.app" })
        EXPECT_FALSE(app::opener_allows_url(url)) << url;
}

TEST(AppContext, HoldsItsConstants)
{
    EXPECT_EQ(app::VERSION, fmt::format("{}.{}.{}", app::SEMANTIC_VERSION.major, app::SEMANTIC_VERSION.minor,
                                app::SEMANTIC_VERSION.patch));
    EXPECT_EQ(app::window_icon_rgba().size(), 4096u);
    EXPECT_EQ(app::window_icon_rgba()[3], 0u) << "the corner is transparent";
    EXPECT_EQ(app::window_icon_rgba()[(16 * 32 + 4) * 4 + 3], 0xffu);
    EXPECT_EQ(app::UPDATER_ENDPOINTS[0], std::string(app::ACCOUNT_SERVER_BUILTIN_URL) + "/api/config/app-update");

    ASSERT_EQ(app::UPDATER_PUBLIC_KEY.size(), 152u);
    auto key_file = zolta::base64_decode(app::UPDATER_PUBLIC_KEY);
    ASSERT_TRUE(key_file.has_value());
    EXPECT_TRUE(key_file->starts_with("untrusted comment: minisign public key: "));
    auto key_line = key_file->substr(key_file->find('\n') + 1);
    EXPECT_EQ(key_line.size(), 57u) << "56 characters of base64 and a line break";
    auto key = zolta::base64_decode(key_line.substr(0, 56));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 42u);
    EXPECT_TRUE(key->starts_with("Ed"));
}
