/*
 * Shows the application's page in a GTK window with a WebKit view, answers what the page requests
 * under the application's own scheme, and turns file drags into page events. Creation prepares
 * storage, web context, view and signal handlers; opening then loads the start page and shows the
 * window. GTK and WebKit call the static handlers with the window as their data pointer, so it
 * must keep its address while they are connected. Embedded assets are answered at once, while
 * local files are read on the runtime and answered from the main thread. The drag handlers share a
 * state, a path list and a pending-leave flag.
 */
#include "platform/gtk/desktop_window.h"

#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/app_context.h"

namespace zolta::desktop {

using Json = nlohmann::json;

namespace {

// Lets a unique_ptr own text that GLib allocated, which must go back through g_free and not
// delete.
struct GFreeDeleter {
    void operator()(void* pointer) const { g_free(pointer); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// Answers the request and uses up the response. The request must be answered once only, and on the
// main thread.
void finish_with(WebKitURISchemeRequest* request, platform::AssetResponse response)
{
    // WebKit takes the body from memory here: a body read in pieces is read whole first.
    auto whole = platform::AssetServer::whole_body(response);
    // A failed read replaces the whole response, so the status and headers meant for the file do
    // not reach the page with the error text.
    if (!whole)
        response = platform::AssetResponse { 500, "text/plain; charset=utf-8", "Failed to read the file", {}, {} };
    // The body moves to the heap so that the GBytes can point at it without a copy. The free
    // function deletes the string when the last reference to the bytes goes.
    auto* body = new std::string(whole ? std::move(*whole) : std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](void* owned) { delete static_cast<std::string*>(owned); }, body);
    auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // This drops only the local reference; the stream keeps its own, so the body lives as long as
    // WebKit reads it.
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<unsigned>(response.status), nullptr);
    // WebKit takes the bare media type here; the charset travels in the full Content-Type header.
    auto media_type = std::string_view(response.media_type).substr(0, response.media_type.find(';'));
    // For "text/plain; charset=utf-8" this passes "text/plain". Without a semicolon, find gives
    // npos and the whole type is passed.
    webkit_uri_scheme_response_set_content_type(answer.get(), std::string(media_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.media_type.c_str());
    for (auto const& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Served local files carry their own nosniff already.
    if (!soup_message_headers_get_one(headers, "X-Content-Type-Options"))
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

platform::AssetResponse plain(int status, std::string_view text)
{
    return platform::AssetResponse { status, "text/plain; charset=utf-8", std::string(text), {}, {} };
}

GObjectPtr<GdkPixbuf> window_icon()
{
    auto pixels = platform::app::window_icon_rgba();
    // Each pixel is four bytes (RGBA, 8 bits a channel) and rows have no padding, hence a row
    // stride of side * 4.
    auto side = static_cast<int>(platform::app::WINDOW_ICON_SIZE);
    // The pixels are a constant of the program, so the image may point at them without copying.
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(const_cast<std::uint8_t*>(pixels.data()), GDK_COLORSPACE_RGB,
        TRUE, 8, side, side, side * 4, nullptr, nullptr));
}

}

// Tells whether an address lies within the application's origin. The prefix alone is not enough:
// the origin followed by ".example" also starts with it, but names another host, so what follows
// must be nothing or begin a path, query or fragment.
bool is_app_address(std::string_view uri)
{
    if (!uri.starts_with(APP_ORIGIN))
        return false;
    auto rest = uri.substr(APP_ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

DesktopWindow::DesktopWindow(DesktopWindowOptions options)
    : m_options(std::move(options))
{
}

// Does the steps that can fail before it makes any GTK or WebKit object, so a failure leaves
// nothing to undo but directories.
Result<std::unique_ptr<DesktopWindow>> DesktopWindow::create(DesktopWindowOptions options)
{
    // Local storage, caches and cookies of the view stay with the application's data, private to the user.
    auto storage = options.data_dir / "webview";
    if (auto made = make_directories(options.data_dir, FileMode::Private); !made)
        return fail("Cannot create {}: {}", quoted_path(options.data_dir), made.error());
    if (auto made = ensure_private_directory(storage); !made)
        return fail("Cannot create {}: {}", quoted_path(storage), made.error());

    auto window = std::unique_ptr<DesktopWindow>(new DesktopWindow(std::move(options)));
    // The handlers below keep this raw pointer. It stays valid when the unique_ptr is moved to the
    // caller, since the object itself does not move.
    auto* self = window.get();
    auto cache = storage / "cache";
    self->m_data_manager.reset(webkit_website_data_manager_new("base-data-directory", storage.c_str(),
        "base-cache-directory", cache.c_str(), nullptr));
    self->m_context.reset(webkit_web_context_new_with_website_data_manager(self->m_data_manager.get()));
    std::string scheme(APP_SCHEME);
    webkit_web_context_register_uri_scheme(self->m_context.get(), scheme.c_str(), &DesktopWindow::on_scheme_request,
        self, nullptr);
    // Secure, so the page has the powers of an https page (storage, secure-context APIs), and open to fetch().
    auto* security = webkit_web_context_get_security_manager(self->m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    self->m_content.reset(webkit_user_content_manager_new());
    // The context and content manager can be given to a view only while it is constructed, so both
    // are made first.
    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->m_context.get(),
        "user-content-manager", self->m_content.get(), nullptr));

    auto const& settings = platform::app::MAIN_WINDOW;
    self->m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The window holds a reference of its own until the destructor destroys it.
    g_object_ref_sink(self->m_window);
    gtk_window_set_title(self->m_window, std::string(settings.title).c_str());
    gtk_window_set_default_size(self->m_window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_resizable(self->m_window, settings.resizable);
    gtk_window_set_decorated(self->m_window, settings.decorations);
    if (auto icon = window_icon())
        gtk_window_set_icon(self->m_window, icon.get());
    // The container takes over the view's floating reference. From here the view belongs to the
    // window and goes when the window is destroyed.
    gtk_container_add(GTK_CONTAINER(self->m_window), GTK_WIDGET(self->m_view));

    g_signal_connect(self->m_window, "delete-event", G_CALLBACK(&DesktopWindow::on_delete), self);
    g_signal_connect(self->m_view, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), self);
    g_signal_connect(self->m_view, "create", G_CALLBACK(&DesktopWindow::on_create), self);
    g_signal_connect(self->m_view, "load-changed", G_CALLBACK(&DesktopWindow::on_load_changed), self);
    // Without these handlers the drag state stays None and no drag events are emitted.
    if (settings.file_drop) {
        g_signal_connect(self->m_view, "drag-data-received", G_CALLBACK(&DesktopWindow::on_drag_data_received), self);
        g_signal_connect(self->m_view, "drag-motion", G_CALLBACK(&DesktopWindow::on_drag_motion), self);
        g_signal_connect(self->m_view, "drag-leave", G_CALLBACK(&DesktopWindow::on_drag_leave), self);
        g_signal_connect(self->m_view, "drag-drop", G_CALLBACK(&DesktopWindow::on_drag_drop), self);
    }
    return window;
}

DesktopWindow::~DesktopWindow()
{
    *m_alive = false;
    if (m_window) {
        // Handlers go before the widgets, because destroying a widget can emit signals that would
        // reach this half-destroyed object. The view comes first, while the window still keeps it
        // alive.
        g_signal_handlers_disconnect_by_data(m_view, this);
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(GTK_WIDGET(m_window));
        // Gives back the reference taken in create; gtk_widget_destroy released the one GTK held.
        g_object_unref(m_window);
    }
}

// Shows the view along with the window. The later show and hide touch only the top-level window,
// so they rely on this having made the view visible once.
void DesktopWindow::open()
{
    auto start_page = fmt::format("{}/{}", APP_ORIGIN, platform::app::MAIN_WINDOW.url);
    webkit_web_view_load_uri(m_view, start_page.c_str());
    gtk_widget_show_all(GTK_WIDGET(m_window));
}

void DesktopWindow::show()
{
    gtk_widget_show(GTK_WIDGET(m_window));
}

void DesktopWindow::unminimize()
{
    gtk_window_deiconify(m_window);
}

void DesktopWindow::focus()
{
    gtk_window_present(m_window);
}

void DesktopWindow::hide()
{
    gtk_widget_hide(GTK_WIDGET(m_window));
}

// Reads GTK's own visible flag, so a minimized or covered window still counts as visible.
bool DesktopWindow::is_visible() const
{
    return gtk_widget_get_visible(GTK_WIDGET(m_window));
}

// False before the first load, when the view has no address yet.
bool DesktopWindow::shows_app_content() const
{
    char const* uri = webkit_web_view_get_uri(m_view);
    return uri && is_app_address(uri);
}

void DesktopWindow::on_scheme_request(WebKitURISchemeRequest* request, void* self)
{
    static_cast<DesktopWindow*>(self)->serve(request);
}

// Checks method, host and path in turn. Each branch must either finish the request and return or
// hand it to the runtime task, or the page would wait for an answer or get two.
void DesktopWindow::serve(WebKitURISchemeRequest* request)
{
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method is treated like GET.
    if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        finish_with(request, plain(405, "Method not allowed"));
        return;
    }
    GError* error = nullptr;
    // The encoded flag keeps percent escapes, so the path is decoded just once below: "/a%2520b"
    // becomes "/a%20b" and not "/a b".
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &error);
    if (!uri) {
        g_error_free(error);
        finish_with(request, plain(400, "Bad address"));
        return;
    }
    // Frees the address on every return. The host, path and query read from it are borrowed and
    // must not outlive it.
    std::unique_ptr<GUri, decltype(&g_uri_unref)> owned_uri(uri, &g_uri_unref);
    char const* host = g_uri_get_host(uri);
    // Skips the scheme and the three characters of "://", which leaves the host part of the
    // origin.
    if (!host || std::string_view(host) != APP_ORIGIN.substr(APP_SCHEME.size() + 3)) {
        finish_with(request, plain(404, "Not found"));
        return;
    }
    // Null for a malformed escape or an encoded NUL, so the C string compared below is the
    // complete path.
    GText path(g_uri_unescape_string(g_uri_get_path(uri), nullptr));
    if (!path) {
        finish_with(request, plain(400, "Bad address"));
        return;
    }

    if (std::string_view(path.get()) != LOCAL_ASSET_PATH) {
        // An address with no path at all is served as the root.
        finish_with(request, m_options.assets->serve_embedded(*path.get() ? path.get() : "/"));
        return;
    }

    std::optional<std::string> local_path;
    if (char const* query = g_uri_get_query(uri)) {
        // Form decoding applies here: "path=a+b%2Bc" gives "a b+c". A query that cannot be parsed
        // gives null and ends in the 400 below, while "path=" counts as a path, though an empty
        // one.
        GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
        if (params) {
            if (auto* value = static_cast<char const*>(g_hash_table_lookup(params, "path")))
                local_path = value;
            // The value belongs to the table, so it has been copied into local_path before this.
            g_hash_table_unref(params);
        }
    }
    if (!local_path) {
        finish_with(request, plain(400, "The query must name a path"));
        return;
    }
    // Copied, because the task below reads it on another thread after this function has returned.
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (char const* value = soup_message_headers_get_one(headers, "Range"))
            range = value;
    }
    // Local files can be large media: they are read on the runtime, and the answer goes back to the main
    // thread, where WebKit wants it.
    auto pending = share_reference(request);
    // The task captures these instead of the window, so it touches no window member from the
    // runtime's thread.
    auto assets = m_options.assets;
    auto* main = m_options.main;
    m_options.runtime->spawn([pending, assets, main, local_path = std::move(*local_path), range = std::move(range)] {
        auto response = assets->serve_local(local_path, range ? std::optional<std::string_view>(*range) : std::nullopt);
        main->post(
            [pending, response = std::move(response)]() mutable { finish_with(pending.get(), std::move(response)); });
    });
}

// Decides every navigation and new-window request. Returning TRUE tells WebKit that the decision
// has been made here.
gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
    void* self)
{
    // Response decisions are not navigation decisions, so the cast below would be wrong for them;
    // FALSE leaves them to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A blob address carries its origin after the five characters of "blob:", so the rest is
    // judged like any other address.
    bool own_content = is_app_address(uri) || uri == "about:blank" || uri == "about:srcdoc"
        || (uri.starts_with("blob:") && is_app_address(uri.substr(5)));
    // A request for a new window is refused even for the application's own content, since only the
    // navigation type passes here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_content) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else stays out of the window. A web link that the user clicked goes to the system's browser;
    // the page cannot send one there by script.
    auto& window = *static_cast<DesktopWindow*>(self);
    bool web_link = uri.starts_with("http://") || uri.starts_with("https://");
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
        && webkit_navigation_action_is_user_gesture(action);
    if (web_link && clicked && platform::app::opener_allows_url(uri) && window.m_options.open_external)
        window.m_options.open_external(std::string(uri));
    // Refused addresses are all reported, including those just handed to the system's browser.
    webkit_policy_decision_ignore(decision);
    if (window.m_options.navigation_refused)
        window.m_options.navigation_refused(std::string(uri));
    return TRUE;
}

// Returning no widget means that a page's attempt to open another window yields none.
GtkWidget* DesktopWindow::on_create(WebKitWebView*, WebKitNavigationAction*, void*)
{
    return nullptr;
}

gboolean DesktopWindow::on_delete(GtkWidget*, GdkEvent*, void* self)
{
    shell::handle_close_request(*static_cast<DesktopWindow*>(self));
    // TRUE stops GTK's default handling, which would destroy the window; what closing means is
    // left to the shell's handler.
    return TRUE;
}

void DesktopWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, void* self)
{
    auto& window = *static_cast<DesktopWindow*>(self);
    // Runs for each finished load, so a reload reports again. The address check leaves out pages
    // such as about:blank.
    if (load_event == WEBKIT_LOAD_FINISHED && window.shows_app_content() && window.m_options.page_loaded)
        window.m_options.page_loaded();
}

// Sends one drag event to the page. A move to (10, 20) gives type "over" with position x 10 and y
// 20; a leave has neither position nor paths.
void DesktopWindow::emit_drag(std::string_view type, std::optional<std::pair<int, int>> position, bool with_paths)
{
    if (!m_options.emit)
        return;
    Json payload { { "type", type } };
    if (with_paths)
        payload["paths"] = m_drag_paths;
    if (position)
        payload["position"] = { { "x", position->first }, { "y", position->second } };
    m_options.emit(std::string(DRAG_DROP_EVENT), std::move(payload));
}

void DesktopWindow::on_drag_data_received(GtkWidget*, GdkDragContext*, int x, int y, GtkSelectionData* data, unsigned,
    unsigned, void* self)
{
    auto& window = *static_cast<DesktopWindow*>(self);
    // Data can arrive more than once in a drag. Only the first usable delivery fills the path list
    // and announces "enter"; later ones are ignored.
    if (window.m_drag_state != DragState::None)
        return;
    char** uris = gtk_selection_data_get_uris(data);
    if (!uris)
        return;
    window.m_drag_paths.clear();
    for (char** uri = uris; *uri; ++uri) {
        if (GText path { g_filename_from_uri(*uri, nullptr, nullptr) })
            window.m_drag_paths.push_back(lossy_utf8(path.get()));
    }
    g_strfreev(uris);
    // With no local file the state stays None, so this drag causes no "over", "leave" or "drop"
    // either.
    if (window.m_drag_paths.empty())
        return;
    window.m_drag_state = DragState::Entered;
    window.emit_drag("enter", std::pair { x, y }, true);
}

gboolean DesktopWindow::on_drag_motion(GtkWidget*, GdkDragContext*, int x, int y, unsigned, void* self)
{
    auto& window = *static_cast<DesktopWindow*>(self);
    // Motion proves that the drag is still over the view, so a leave still waiting is cancelled.
    window.m_drag_leave_pending = false;
    // Motion after a drop belongs to a new drag. Resetting here and not in the drop handler keeps
    // late data from the finished drop from announcing a second "enter".
    if (window.m_drag_state == DragState::Dropped)
        window.m_drag_state = DragState::None;
    if (window.m_drag_state == DragState::Entered)
        window.emit_drag("over", std::pair { x, y }, false);
    // The view goes on with its own handling, so the page sees the drag as well.
    return FALSE;
}

void DesktopWindow::on_drag_leave(GtkWidget*, GdkDragContext*, unsigned, void* self)
{
    auto& window = *static_cast<DesktopWindow*>(self);
    if (window.m_drag_state != DragState::Entered)
        return;
    // GTK reports a leave right before every drop; only a leave that no drop follows is one.
    window.m_drag_leave_pending = true;
    // Waits for a later turn of the main loop, by which time a drop has cleared the pending flag
    // and this does nothing. The shared alive flag is tested first because the window may have
    // been destroyed meanwhile, and then its members must not be read.
    window.m_options.main->post([&window, alive = window.m_alive] {
        if (!*alive || !window.m_drag_leave_pending || window.m_drag_state != DragState::Entered)
            return;
        window.m_drag_leave_pending = false;
        window.m_drag_state = DragState::None;
        window.emit_drag("leave", std::nullopt, false);
    });
}

gboolean DesktopWindow::on_drag_drop(GtkWidget*, GdkDragContext*, int x, int y, unsigned, void* self)
{
    auto& window = *static_cast<DesktopWindow*>(self);
    window.m_drag_leave_pending = false;
    // The leave that came just before has only set the flag, so the state is still Entered and the
    // paths from "enter" are still there to send again.
    if (window.m_drag_state == DragState::Entered) {
        window.emit_drag("drop", std::pair { x, y }, true);
        window.m_drag_state = DragState::Dropped;
    }
    // As with motion, the view carries on with its own handling of the drop.
    return FALSE;
}

}
