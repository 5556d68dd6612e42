#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "state/account_api_base_url.h"

// The configuration the executable carries built in and hands to the shell at start: identity, the one window,
// development paths, icons, web-content security, plug-in settings and the single capability of the web
// interface. Everything here is a constant; nothing is read at run time.
namespace zolta::platform::app {

struct SemanticVersion {
    int major;
    int minor;
    int patch;
};

inline constexpr std::string_view PRODUCT_NAME = "Zolta";
inline constexpr std::string_view VERSION = "0.3.15";
inline constexpr SemanticVersion SEMANTIC_VERSION { 0, 3, 15 };
inline constexpr std::string_view IDENTIFIER = "com.quorvex.app";
inline constexpr std::string_view PACKAGE_NAME = "quorvex-app";
inline constexpr std::array<std::string_view, 1> AUTHORS { "you" };
inline constexpr std::string_view DESCRIPTION = "A WebKitGTK App";

struct WindowSettings {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    double width;
    double height;
    bool centered;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool visible;
    bool focused;
    bool focusable;
    bool fullscreen;
    bool maximized;
    bool decorations;
    bool shadow;
    bool transparent;
    bool always_on_top;
    bool always_on_bottom;
    bool visible_on_all_workspaces;
    bool content_protected;
    bool skip_taskbar;
    bool accept_first_mouse;
    bool file_drop;
    bool incognito;
    bool zoom_hotkeys;
    bool browser_extensions;
    bool javascript;
    bool link_previews;
};

inline constexpr WindowSettings MAIN_WINDOW {
    .label = "main",
    .url = "index.html",
    .title = "Zolta",
    .width = 800.0,
    .height = 600.0,
    .centered = false,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .visible = true,
    .focused = true,
    .focusable = true,
    .fullscreen = false,
    .maximized = false,
    .decorations = true,
    .shadow = true,
    .transparent = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .content_protected = false,
    .skip_taskbar = false,
    .accept_first_mouse = false,
    .file_drop = true,
    .incognito = false,
    .zoom_hotkeys = false,
    .browser_extensions = false,
    .javascript = true,
    .link_previews = true,
};

// In a development build the window loads the interface from this loopback server instead.
inline constexpr std::string_view DEV_URL = "http://localhost:1420/";
// The folder, relative to the configuration, whose files become the built-in web assets.
inline constexpr std::string_view FRONTEND_DIST = "../dist";

inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

inline constexpr std::size_t WINDOW_ICON_SIZE = 32;
// The default window icon: 32 × 32 pixels of red, green, blue and alpha (4,096 bytes).
std::span<std::uint8_t const, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> window_icon_rgba();

// No content security policy, in release and in development.
inline constexpr std::optional<std::string_view> CONTENT_SECURITY_POLICY = std::nullopt;
inline constexpr bool ASSET_PROTOCOL_ENABLED = true;
// Every file under the application data folder, recursively; the shell grows the scope at run time.
inline constexpr std::string_view ASSET_PROTOCOL_SCOPE = "$APPDATA/**";

inline constexpr std::array<std::string_view, 1> DEEP_LINK_SCHEMES { "zolta" };

// The account server's built-in address; the updater endpoint is fixed to it at build time and does not follow
// the environment override of the account server's address.
inline constexpr std::string_view ACCOUNT_SERVER_BUILTIN_URL = DEFAULT_ACCOUNT_API_BASE_URL;
inline constexpr std::array<std::string_view, 1> UPDATER_ENDPOINTS { "https://api.zolta.app/api/config/app-update" };
// A minisign public-key file (comment line and key line) in base64; the updater checks every downloaded update
// against it.
inline constexpr std::string_view UPDATER_PUBLIC_KEY
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDJFMjIwNEQ2QjgyQjk3MDMKUldRRGx5dTQxZ1FpTHZlc0g2UHZsU2Ev"
      "cGQ5RU9mUWVSRVg0aTZTK2hGVGNsdTJJcXVDOHJpSEgK";

// One plug-in's commands that the capability grants.
struct PluginGrant {
    std::string_view plugin;
    std::span<std::string_view const> commands;
};

// The capability "main": which plug-in commands the web interface may call, from which window, on local
// content only.
struct Capability {
    std::string_view identifier;
    std::string_view window;
    bool local_content_only;
    std::span<PluginGrant const> grants;
};

Capability const& main_capability();

// Plug-ins the shell registers, in registration order; the start-at-login plug-in has no granted command.
inline constexpr std::array<std::string_view, 7> REGISTERED_PLUGINS {
    "opener", "dialog", "notification", "autostart", "updater", "process", "deep-link",
};

// Whether the capability lets a caller run `plugin`'s `command`: the window must be the capability's, the
// content local and the command granted.
bool capability_allows(std::string_view window, bool local_content, std::string_view plugin, std::string_view command);

// The addresses the opener may open: the system-settings links of the notification settings and the opener's
// default set (mail, telephone and web links).
inline constexpr std::array<std::string_view, 6> OPENER_URL_PATTERNS {
    "x-apple.systempreferences:*", "ms-settings:*", "mailto:*", "tel:*", "http://*", "https://*",
};

bool opener_allows_url(std::string_view url);

}
