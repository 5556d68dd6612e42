#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "core/result.h"

typedef struct _AppIndicator AppIndicator;

namespace zolta::desktop {

// The tray icon "main-tray" with the tooltip "Zolta" and the menu "show" ("Mở Zolta") and "quit" ("Thoát"),
// as a StatusNotifier item through AppIndicator. The desktop's tray host owns the clicks: a left click opens
// the menu there, so "show" is the way back to the window; a middle click shows the window too.
class TrayIcon {
public:
    using MenuHandler = std::function<void(std::string_view item_id)>;

    // Writes the icon image into `icon_folder` (a private folder), then builds the menu and the icon.
    static Result<std::unique_ptr<TrayIcon>> create(std::filesystem::path const& icon_folder, MenuHandler on_item);
    ~TrayIcon();

    TrayIcon(TrayIcon const&) = delete;
    TrayIcon& operator=(TrayIcon const&) = delete;

    // Chooses a menu item as the user would; false for an id the menu lacks.
    bool choose(std::string_view item_id);

private:
    TrayIcon() = default;
    static void on_activate(GtkMenuItem* item, void* self);

    MenuHandler m_on_item;
    AppIndicator* m_indicator { nullptr };
    GtkWidget* m_menu { nullptr };
    std::vector<std::pair<std::string, GtkWidget*>> m_items;
};

}
