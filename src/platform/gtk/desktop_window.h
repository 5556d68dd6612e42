#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/asset_server.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/main_thread.h"
#include "shell/window_events.h"

namespace zolta::desktop {

// The scheme and origin under which the window shows the built-in interface.
inline constexpr std::string_view APP_SCHEME = "zolta-ui";
inline constexpr std::string_view APP_ORIGIN = "zolta-ui://app";
// Local files reach the page under this path with their absolute path in the query ("?path=..."), as in the
// browser transport.
inline constexpr std::string_view LOCAL_ASSET_PATH = "/__bridge/asset";

// Files dragged onto the view: {"type": "enter"|"over"|"leave"|"drop", "paths": [...], "position": {x, y}}
// ("paths" on enter and drop, "position" on all but leave).
inline constexpr std::string_view DRAG_DROP_EVENT = "drag-drop";

// Whether an address belongs to the application's own pages.
bool is_app_address(std::string_view uri);

struct DesktopWindowOptions {
    // Shared, so a file still being read when the window goes finds its server.
    std::shared_ptr<platform::AssetServer const> assets;
    MainThreadQueue* main { nullptr };
    Runtime* runtime { nullptr };
    // The application data folder; the view keeps its local storage in a private folder under it.
    std::filesystem::path data_dir;
    // A web link the user followed or asked to open in a new window; it opens in the system's browser.
    std::function<void(std::string const& url)> open_external;
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit;
    // Called each time the start page has finished loading.
    std::function<void()> page_loaded;
    // Called for each address the view was kept from loading, in a frame or a new window.
    std::function<void(std::string const& uri)> navigation_refused;
};

// The main window "main": a GTK window holding the WebKit view that shows the built-in interface over the
// application's own scheme. The view loads nothing from elsewhere: navigation away from the application's
// origin and new windows are refused, and web links the user follows open in the system's browser. Closing
// the window hides it. Everything here runs on the GTK main thread.
class DesktopWindow final : public shell::MainWindow {
public:
    static Result<std::unique_ptr<DesktopWindow>> create(DesktopWindowOptions options);
    ~DesktopWindow() override;

    DesktopWindow(DesktopWindow const&) = delete;
    DesktopWindow& operator=(DesktopWindow const&) = delete;

    // Loads the start page and shows the window.
    void open();

    void show() override;
    void unminimize() override;
    void focus() override;
    void hide() override;

    bool is_visible() const;
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }
    WebKitUserContentManager* content_manager() const { return m_content.get(); }

    // Whether the view currently shows one of the application's own pages.
    bool shows_app_content() const;

private:
    explicit DesktopWindow(DesktopWindowOptions options);

    static void on_scheme_request(WebKitURISchemeRequest* request, void* self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
        void* self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, void* self);
    static gboolean on_delete(GtkWidget* window, GdkEvent* event, void* self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, void* self);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* data,
        unsigned info, unsigned time, void* self);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, unsigned time, void* self);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, unsigned time, void* self);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, unsigned time, void* self);

    void serve(WebKitURISchemeRequest* request);
    void emit_drag(std::string_view type, std::optional<std::pair<int, int>> position, bool with_paths);

    DesktopWindowOptions m_options;
    GObjectPtr<WebKitWebsiteDataManager> m_data_manager;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_view { nullptr };

    enum class DragState {
        None,
        // Files are over the view; known once the view has read the drag's data.
        Entered,
        // Dropped: the view reads the data once more, which is not a new drag.
        Dropped,
    };
    DragState m_drag_state { DragState::None };
    std::vector<std::string> m_drag_paths;
    bool m_drag_leave_pending { false };
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

}
