/*
 * Decides what a window may ask of the platform, from tables fixed at compile time.
 * capability_allows looks a command up by window, content origin, plugin and name, and refuses
 * whatever is not listed; opener_allows_url checks a URL against glob patterns instead. The window
 * icon is also computed here during compilation and handed out as a view of constant pixels.
 */
#include "platform/app_context.h"

#include <algorithm>

namespace zolta::platform::app {

namespace {

using Commands = std::string_view const[];

// Commands is an array type without a bound, so each table takes its size from its own list. Names
// are compared whole and case-sensitively.
constexpr Commands APP_COMMANDS {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version",
};
constexpr Commands EVENT_COMMANDS { "emit", "emit_to", "listen", "unlisten" };
constexpr Commands WINDOW_COMMANDS {
    "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title",
    "internal_toggle_maximize",
};
constexpr Commands WEBVIEW_COMMANDS { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" };
constexpr Commands PATH_COMMANDS {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
constexpr Commands IMAGE_COMMANDS { "from_bytes", "from_path", "new", "size", "rgba" };
constexpr Commands MENU_COMMANDS {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
    "text",
};
constexpr Commands TRAY_COMMANDS {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr Commands RESOURCES_COMMANDS { "close" };
constexpr Commands DEEP_LINK_COMMANDS { "get_current" };
constexpr Commands DIALOG_COMMANDS { "message", "open", "save" };
constexpr Commands NOTIFICATION_COMMANDS {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "request_permission", "show",
};
constexpr Commands OPENER_COMMANDS { "open_path", "open_url", "reveal_item_in_dir" };
constexpr Commands PROCESS_COMMANDS { "exit", "restart" };
constexpr Commands UPDATER_COMMANDS { "check", "download", "download_and_install", "install" };

// A command table takes effect only through its row here. The lookup stops at the first row with
// the plugin's name, so a plugin's commands must all stand in one row; a second row would never be
// read.
constexpr PluginGrant MAIN_GRANTS[] {
    { "app", APP_COMMANDS },
    { "event", EVENT_COMMANDS },
    { "window", WINDOW_COMMANDS },
    { "webview", WEBVIEW_COMMANDS },
    { "path", PATH_COMMANDS },
    { "image", IMAGE_COMMANDS },
    { "menu", MENU_COMMANDS },
    { "tray", TRAY_COMMANDS },
    { "resources", RESOURCES_COMMANDS },
    { "deep-link", DEEP_LINK_COMMANDS },
    { "dialog", DIALOG_COMMANDS },
    { "notification", NOTIFICATION_COMMANDS },
    { "opener", OPENER_COMMANDS },
    { "process", PROCESS_COMMANDS },
    { "updater", UPDATER_COMMANDS },
};

constexpr Capability MAIN_CAPABILITY {
    .identifier = "main",
    .window = "main",
    .local_content_only = true,
    .grants = MAIN_GRANTS,
};

// A glob where "*" stands for any run of characters and everything else for itself.
constexpr bool glob_matches(std::string_view pattern, std::string_view text)
{
    // On a mismatch the latest "*" takes one character more and matching resumes after it. For
    // "a*bc" and "abbc", the "*" first takes nothing, "c" fails against the second "b", then the
    // "*" takes the first "b" and the rest fits. Only the latest "*" needs remembering, since a
    // longer run for an earlier one could not open any new match.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so that a "*" in the text does not use up the
        // pattern's "*" as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty run. Anything else left means the text was too short,
    // as with "abc" against "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Evaluated by the compiler, so a change to the matcher that breaks either case stops the build.
static_assert(glob_matches("https://*", "https://zolta.app/x"));
static_assert(!glob_matches("https://*", "file:///etc/passwd"));

constexpr std::size_t ICON_BYTES = WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4;

// The icon's artwork: a dark "Z" on an amber rounded square, drawn at compile time.
constexpr std::array<std::uint8_t, ICON_BYTES> draw_window_icon()
{
    // Starts as all zeros, so the pixels skipped outside the rounded corners stay fully
    // transparent.
    std::array<std::uint8_t, ICON_BYTES> pixels {};
    constexpr int size = static_cast<int>(WINDOW_ICON_SIZE);
    constexpr int radius = 7;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // cx and cy are the distances into a corner zone, 0 between the zones. They run from 7
            // at the outer edge to 1 on both sides, which keeps the corners symmetrical.
            int cx = x < radius ? radius - x : (x >= size - radius ? x - (size - radius - 1) : 0);
            int cy = y < radius ? radius - y : (y >= size - radius ? y - (size - radius - 1) : 0);
            // Only where both distances are large does a pixel fall outside: at (2, 2) 25 + 25 =
            // 50 exceeds 49, while at (2, 3) 25 + 16 = 41 is inside.
            bool inside = cx * cx + cy * cy <= radius * radius;
            bool bar = (x >= 9 && x <= 22) && ((y >= 9 && y <= 11) || (y >= 20 && y <= 22));
            // Joins the two bars with a stroke five pixels wide that moves one pixel left per row:
            // x runs from 17 to 21 at y = 12 and from 10 to 14 at y = 19.
            bool diagonal = y > 11 && y < 20 && x >= 9 && x <= 22 && (x + y >= 29 && x + y <= 33);
            // Pixels lie row by row, four bytes each, with the alpha byte last.
            auto* pixel = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            if (!inside)
                continue;
            if (bar || diagonal) {
                pixel[0] = 0x1c, pixel[1] = 0x19, pixel[2] = 0x17;
            } else {
                pixel[0] = 0xf0, pixel[1] = 0xb4, pixel[2] = 0x29;
            }
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

constexpr auto WINDOW_ICON = draw_window_icon();

}

// The view points at static storage, so it stays valid for the whole run and the caller frees
// nothing.
std::span<std::uint8_t const, ICON_BYTES> window_icon_rgba()
{
    return WINDOW_ICON;
}

Capability const& main_capability()
{
    return MAIN_CAPABILITY;
}

bool capability_allows(std::string_view window, bool local_content, std::string_view plugin, std::string_view command)
{
    auto const& capability = main_capability();
    // Window and origin are settled before any table is searched, so a listed command is still
    // refused to another window or to content that is not local.
    if (window != capability.window || (capability.local_content_only && !local_content))
        return false;
    auto grant = std::ranges::find(capability.grants, plugin, &PluginGrant::plugin);
    if (grant == capability.grants.end())
        return false;
    // Both names must fit: "process" with "exit" passes, "process" with "close" does not, although
    // "resources" grants "close".
    return std::ranges::find(grant->commands, command) != grant->commands.end();
}

bool opener_allows_url(std::string_view url)
{
    return std::ranges::any_of(OPENER_URL_PATTERNS, [&](std::string_view pattern) { return glob_matches(pattern, url); });
}

}
