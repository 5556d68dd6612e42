/*
 * Puts an icon with a menu into the desktop's tray and reports a chosen item to a callback by its
 * id. `create` writes the image to disk first, because the indicator is given a file path, then
 * builds the menu and attaches it to the indicator. A click in the menu and a call to `choose`
 * both end in GTK's "activate" signal, so `on_activate` is the one place that runs the handler.
 */
#include "platform/gtk/tray_icon.h"

#include <algorithm>

#include <libayatana-appindicator/app-indicator.h>

#include "platform/app_context.h"
#include "platform/gtk/gobject_ref.h"
#include "shell/window_events.h"

namespace zolta::desktop {

namespace {

constexpr char const* ICON_NAME = "com.quorvex.app-tray";

Result<void> write_icon(std::filesystem::path const& path)
{
    auto pixels = platform::app::window_icon_rgba();
    auto side = static_cast<int>(platform::app::WINDOW_ICON_SIZE);
    // The pixbuf uses the pixel bytes in place and gets no function to free them, so they must
    // stay alive until the save below is done. A row is `side * 4` bytes: four 8-bit channels per
    // pixel, without padding.
    GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_data(const_cast<std::uint8_t*>(pixels.data()), GDK_COLORSPACE_RGB,
        TRUE, 8, side, side, side * 4, nullptr, nullptr));
    if (!image)
        return fail("Cannot make the tray icon image");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(image.get(), path.c_str(), "png", &error, nullptr)) {
        std::string message = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        return fail("Cannot write the tray icon: {}", message);
    }
    return {};
}

}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::filesystem::path const& icon_folder, MenuHandler on_item)
{
    // The icon is named by its absolute path: AppIndicator's icon-theme-path handling overruns the theme's
    // search path when another component resets it, as the web view does.
    auto icon_path = icon_folder / (std::string(ICON_NAME) + ".png");
    TRY(write_icon(icon_path));

    auto tray = std::unique_ptr<TrayIcon>(new TrayIcon());
    tray->m_on_item = std::move(on_item);
    tray->m_menu = gtk_menu_new();
    // A new menu starts with a floating reference. Sinking it makes this object an owner, and the
    // destructor gives that reference back.
    g_object_ref_sink(tray->m_menu);
    for (auto const& item : shell::TRAY_MENU) {
        GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        if (!widget)
            return fail("Cannot make the tray menu item {}", item.id);
        // The signal keeps a bare pointer to the tray. It stays valid when `create` returns, since
        // moving the unique_ptr does not move the object.
        g_signal_connect(widget, "activate", G_CALLBACK(&TrayIcon::on_activate), tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->m_menu), widget);
        gtk_widget_show(widget);
        tray->m_items.emplace_back(std::string(item.id), widget);
    }

    tray->m_indicator = app_indicator_new(std::string(shell::TRAY_ID).c_str(), icon_path.c_str(),
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->m_indicator)
        return fail("Cannot make the tray icon");
    // Tray hosts show the title as the icon's tooltip.
    app_indicator_set_title(tray->m_indicator, std::string(shell::TRAY_TOOLTIP).c_str());
    app_indicator_set_menu(tray->m_indicator, GTK_MENU(tray->m_menu));
    // Needs at least one entry in TRAY_MENU; the first one becomes the middle-click target.
    app_indicator_set_secondary_activate_target(tray->m_indicator, tray->m_items.front().second);
    app_indicator_set_status(tray->m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

TrayIcon::~TrayIcon()
{
    if (m_indicator) {
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
    }
    if (m_menu) {
        // The handlers point at this object, so they go before the menu is destroyed.
        for (auto& [id, widget] : m_items)
            g_signal_handlers_disconnect_by_data(widget, this);
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
    }
}

bool TrayIcon::choose(std::string_view item_id)
{
    auto found = std::ranges::find(m_items, item_id, [](auto const& item) -> std::string_view { return item.first; });
    if (found == m_items.end())
        return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
    return true;
}

void TrayIcon::on_activate(GtkMenuItem* item, void* self)
{
    auto& tray = *static_cast<TrayIcon*>(self);
    auto found = std::ranges::find(tray.m_items, GTK_WIDGET(item), [](auto const& entry) { return entry.second; });
    if (found != tray.m_items.end() && tray.m_on_item)
        tray.m_on_item(found->first);
}

}
