/*
 * Turns blocking service calls into GTK, libnotify and GIO work. Dialog methods post a task
 * through the main-thread queue and wait: the task builds the dialog, connects a "response"
 * handler and returns, and the handler later completes the call, so the main loop keeps running
 * while a dialog is open. Notices, launches and the D-Bus request run directly on the calling
 * thread instead. Quitting and updates are passed on to the callback and updater given at
 * construction, both of which, like the queue, must outlive any call that uses them.
 */
#include "platform/gtk/gtk_platform_services.h"

#include <libnotify/notify.h>

#include "core/text.h"
#include "platform/app_context.h"
#include "platform/gtk/gobject_ref.h"

namespace zolta::desktop {

using platform::MessageKind;
using platform::NotificationPermission;

namespace {

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The text
// is copied first, and a null error or message yields a fixed text.
std::string error_text(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// A glob that matches an extension in any letter case, since GTK compares patterns case-sensitively.
std::string extension_pattern(std::string_view extension)
{
    // A bare "*" stays as it is: "*.*" would miss names without a dot.
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    // Each ASCII letter becomes a two-letter set: "Mp3" gives "*.[mM][pP]3". The case arithmetic
    // covers ASCII only, so digits and the bytes of non-ASCII characters have equal lower and
    // upper forms and are copied unchanged.
    for (char c : extension) {
        char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // Glob characters inside the extension are put in a set of their own, which makes them
        // match literally.
        if (lower != upper)
            pattern += std::string { '[', lower, upper, ']' };
        else if (c == '*' || c == '?' || c == '[' || c == ']')
            pattern += std::string { '[', c, ']' };
        else
            pattern.push_back(c);
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, std::vector<platform::DialogFilter> const& filters)
{
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        // A new filter carries a floating reference, which the chooser takes over here, so there
        // is nothing to unref.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

// Picks the starting point from a path that may not exist. A folder is simply opened. Otherwise
// the parent folder is opened if it exists; saving then proposes the file name, while opening
// selects the file only if it is there. Saving with "/home/u/new.txt" thus opens "/home/u" and
// fills in "new.txt".
void preselect(GtkFileChooser* chooser, std::optional<std::string> const& default_path, bool saving)
{
    if (!default_path || default_path->empty())
        return;
    std::filesystem::path path(*default_path);
    // The overloads taking an error code answer false for an unreadable path instead of throwing
    // into the GTK main loop. The code itself is not looked at.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error))
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (saving && path.has_filename())
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    else if (!saving && std::filesystem::exists(path, error))
        gtk_file_chooser_set_filename(chooser, path.c_str());
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser)
{
    std::vector<std::string> paths;
    // The caller owns both the list and each name in it, so the names are freed one by one and the
    // list nodes after the loop.
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* entry = names; entry; entry = entry->next) {
        paths.push_back(lossy_utf8(static_cast<char const*>(entry->data)));
        g_free(entry->data);
    }
    g_slist_free(names);
    return paths;
}

// Runs a native file chooser and answers the chosen paths (none when cancelled).
void run_chooser(GtkFileChooserNative* chooser, std::function<void(Result<std::vector<std::string>>)> done)
{
    // The response arrives after this function has returned, so what the handler needs lives on
    // the heap and is freed by the handler itself.
    struct Pending {
        GtkFileChooserNative* chooser;
        std::function<void(Result<std::vector<std::string>>)> done;
    };
    auto* pending = new Pending { chooser, std::move(done) };
    // The unary plus turns the captureless lambda into a plain function pointer, as a C signal
    // needs; its state travels through the data argument instead.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, int response, void* data) {
        auto* pending = static_cast<Pending*>(data);
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT)
            paths = chosen_paths(GTK_FILE_CHOOSER(pending->chooser));
        pending->done(std::move(paths));
        // A native chooser is not a widget owned by GTK: the reference from its creation is held
        // until here, after the paths have been read.
        g_object_unref(pending->chooser);
        delete pending;
    }),
        pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Button labels are read with mnemonics, where "_" marks the access key; a literal one is written twice.
std::string without_mnemonics(std::string_view label)
{
    std::string escaped;
    for (char c : label) {
        if (c == '_')
            escaped.push_back('_');
        escaped.push_back(c);
    }
    return escaped;
}

// Info leaves the switch and shares the final return, which also gives a value outside the
// enumeration a defined result.
GtkMessageType message_type(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

Result<void> launch_default(std::string const& uri)
{
    // GLib fills the error only on failure, and error_text then frees it.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail("Cannot open {}: {}", uri, error_text(error));
    return {};
}

Result<std::string> file_uri(std::filesystem::path const& path)
{
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    if (!uri)
        return fail("Cannot open {}", quoted_path(path));
    std::string text(uri);
    g_free(uri);
    return text;
}

}

GtkPlatformServices::GtkPlatformServices(MainThreadQueue& main, std::function<GtkWindow*()> parent,
    QuitRequest request_quit, platform::AppUpdater& updater)
    : m_main(main)
    , m_parent(std::move(parent))
    , m_request_quit(std::move(request_quit))
    , m_updater(updater)
{
    // The result is kept because the later notice and permission calls, and the destructor, depend
    // on whether libnotify started.
    m_notices_ready = notify_init(std::string(platform::app::PRODUCT_NAME).c_str());
}

GtkPlatformServices::~GtkPlatformServices()
{
    if (m_notices_ready)
        notify_uninit();
}

Result<std::vector<std::string>> GtkPlatformServices::choose_files(platform::OpenDialogOptions const& options)
{
    // The options are copied into the task, so it does not rely on the caller's reference. A
    // cancelled dialog is a success with an empty list; an error means that the queue refused or
    // abandoned the call.
    return m_main.call<std::vector<std::string>>([this, options](auto done) {
        auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
            m_parent ? m_parent() : nullptr, action, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
        // chosen_paths reads file names, which only local files are sure to have.
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
        preselect(GTK_FILE_CHOOSER(chooser), options.default_path, false);
        run_chooser(chooser, std::move(done));
    });
}

Result<std::optional<std::string>> GtkPlatformServices::choose_save_path(platform::SaveDialogOptions const& options)
{
    auto paths = TRY(m_main.call<std::vector<std::string>>([this, options](auto done) {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
            m_parent ? m_parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        // Without this the chooser would accept the name of an existing file without asking.
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
        preselect(GTK_FILE_CHOOSER(chooser), options.default_path, true);
        run_chooser(chooser, std::move(done));
    }));
    // TRY has already passed on errors, so an empty list here can only mean that the user
    // cancelled.
    if (paths.empty())
        return std::optional<std::string> {};
    return std::optional<std::string>(std::move(paths.front()));
}

// Answers with the label of the chosen button, exactly as the caller passed it: a label "Save_as"
// gets its underscore doubled for display but comes back as "Save_as".
Result<std::string> GtkPlatformServices::show_message(platform::MessageDialogOptions const& options)
{
    return m_main.call<std::string>([this, options](auto done) {
        GtkWindow* parent = m_parent ? m_parent() : nullptr;
        // A hidden window cannot carry a dialog; the dialog then stands on its own.
        if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent)))
            parent = nullptr;
        // The message goes through "%s" so that percent signs in it are shown and not read as
        // format directives.
        GtkWidget* dialog = gtk_message_dialog_new(parent,
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(options.kind),
            GTK_BUTTONS_NONE, "%s", options.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
            options.title ? options.title->c_str() : std::string(platform::app::PRODUCT_NAME).c_str());
        if (options.cancel_label)
            gtk_dialog_add_button(GTK_DIALOG(dialog), without_mnemonics(*options.cancel_label).c_str(),
                GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), without_mnemonics(options.ok_label).c_str(), GTK_RESPONSE_OK);
        // Pressing Enter answers with the OK button.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

        struct Pending {
            std::function<void(Result<std::string>)> done;
            std::string ok_label;
            std::optional<std::string> cancel_label;
        };
        auto* pending = new Pending { std::move(done), options.ok_label, options.cancel_label };
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, void* data) {
            auto* pending = static_cast<Pending*>(data);
            // Closing the dialog without a button counts as its cancel button, or as the only button there is.
            bool confirmed = response == GTK_RESPONSE_OK || !pending->cancel_label;
            // Reading the cancel label is valid here, since an unconfirmed response implies that
            // there is one.
            pending->done(confirmed ? pending->ok_label : *pending->cancel_label);
            // GTK holds the reference to a top-level window, so the dialog is destroyed rather
            // than unreferenced, and only after the caller has been answered.
            gtk_widget_destroy(GTK_WIDGET(dialog));
            delete pending;
        }),
            pending);
        gtk_widget_show(dialog);
    });
}

Result<NotificationPermission> GtkPlatformServices::notification_permission()
{
    // The desktop asks no permission for notices; they are possible wherever libnotify started.
    return m_notices_ready ? NotificationPermission::Granted : NotificationPermission::Denied;
}

Result<NotificationPermission> GtkPlatformServices::request_notification_permission()
{
    return notification_permission();
}

Result<void> GtkPlatformServices::show_notice(platform::Notice const& notice)
{
    if (!m_notices_ready)
        return fail("Desktop notifications are not available");
    // Calls can come from several threads and do not pass through the main queue, so the lock lets
    // one notice at a time into libnotify.
    std::lock_guard lock(m_notice_mutex);
    GObjectPtr<NotifyNotification> shown(
        notify_notification_new(notice.title.c_str(), notice.body ? notice.body->c_str() : nullptr, nullptr));
    GError* error = nullptr;
    if (!notify_notification_show(shown.get(), &error))
        return fail("Cannot show the notification: {}", error_text(error));
    return {};
}

Result<void> GtkPlatformServices::open_url(std::string const& url)
{
    return launch_default(url);
}

Result<void> GtkPlatformServices::open_path(std::filesystem::path const& path)
{
    return launch_default(TRY(file_uri(path)));
}

Result<void> GtkPlatformServices::reveal_in_folder(std::filesystem::path const& path)
{
    // The file manager's own interface selects the item; without one, its folder opens.
    auto uri = TRY(file_uri(path));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri.c_str());
        // Waits at most three seconds. No error is collected, because a missing file manager, a
        // refusal and a timeout all show as a null reply and lead to the same fallback. The call
        // consumes the floating argument tuple, and building that tuple consumes the URI list.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
            g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    } else {
        // Without a session bus the error is set and has to be freed, though its text is not
        // reported.
        g_error_free(error);
    }
    // Opens the containing folder in the default application, without selecting the item.
    return launch_default(TRY(file_uri(path.parent_path())));
}

Result<void> GtkPlatformServices::restart()
{
    // Success means only that the request was handed over; what follows is up to the callback.
    m_request_quit(0, QuitKind::Restart);
    return {};
}

Result<void> GtkPlatformServices::exit(int code)
{
    m_request_quit(code, QuitKind::Exit);
    return {};
}

Result<std::optional<platform::UpdateInfo>> GtkPlatformServices::check_for_update()
{
    return m_updater.check();
}

Result<void> GtkPlatformServices::download_update(std::function<void(platform::UpdateProgress const&)> const& progress)
{
    // Runs on the calling thread, like the other two update calls, and returns the updater's
    // result unchanged.
    return m_updater.download(progress);
}

Result<void> GtkPlatformServices::install_update()
{
    return m_updater.install();
}

}
