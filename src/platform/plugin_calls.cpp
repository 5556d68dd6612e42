/*
 * Carries out shell plug-in commands and answers them with JSON. A caller splits the name with
 * parse_plugin_call and passes the result to run_plugin_call, which chooses a handler by plug-in
 * name. The handlers read their arguments through Args, act on the platform services or the event
 * hub, and hand failures back through TRY, so a bad argument stops a command before the step that
 * needs it. A PluginCall holds views into the parsed name, so that text must outlive the call.
 */
#include "platform/plugin_calls.h"

#include <algorithm>

#include "platform/app_context.h"

namespace zolta::platform {

using Json = nlohmann::json;

namespace {

// Reads the members of a plug-in command's argument object, with the shell's error texts.
class Args {
public:
    // Keeps a reference to the argument JSON, not a copy, so the reader must not outlive the
    // object it was given.
    Args(PluginCall call, Json const& args)
        : m_call(call)
        , m_args(args)
    {
    }

    // Treats a missing key, an explicit null and arguments that are no object alike, so a page may
    // send null for an option it leaves out. The pointer leads into the argument JSON and is valid
    // only as long as that is.
    Json const* member(std::string_view key) const
    {
        if (!m_args.is_object())
            return nullptr;
        auto found = m_args.find(key);
        if (found == m_args.end() || found->is_null())
            return nullptr;
        return &*found;
    }

    Error invalid(std::string_view key, std::string_view expected) const
    {
        return fail("invalid args `{}` for command `{}`: expected {}", key, m_call.command, expected);
    }

    // For required arguments: a missing or null key is an error of its own, distinct from a wrong
    // type. An empty string counts as present and passes.
    Result<std::string> string(std::string_view key) const
    {
        auto const* value = member(key);
        if (!value)
            return fail("invalid args `{}` for command `{}`: command {} missing required key {}", key, m_call.command,
                m_call.command, key);
        if (!value->is_string())
            return invalid(key, "a string");
        return value->get<std::string>();
    }

    // Absence is a success holding an empty optional; only a present value of another type fails.
    // Callers can therefore use TRY and still tell "not given" from "wrong".
    Result<std::optional<std::string>> optional_string(std::string_view key) const
    {
        auto const* value = member(key);
        if (!value)
            return std::optional<std::string> {};
        if (!value->is_string())
            return invalid(key, "a string");
        return std::optional<std::string>(value->get<std::string>());
    }

    // A missing flag reads as false, but a number or text such as 1 or "true" is refused, not
    // converted.
    Result<bool> flag(std::string_view key) const
    {
        auto const* value = member(key);
        if (!value)
            return false;
        if (!value->is_boolean())
            return invalid(key, "a boolean");
        return value->get<bool>();
    }

    // No filters is an empty list, not an error. One malformed entry rejects the whole list, so a
    // dialog is not shown with part of its filters.
    Result<std::vector<DialogFilter>> filters() const
    {
        std::vector<DialogFilter> filters;
        auto const* value = member("filters");
        if (!value)
            return filters;
        if (!value->is_array())
            return invalid("filters", "a list of {name, extensions}");
        for (auto const& entry : *value) {
            // The order of these tests matters: the entry is const, and operator[] on a const JSON
            // object requires the key to exist, so contains must come before each lookup and
            // is_object before both.
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()
                || !entry.contains("extensions") || !entry["extensions"].is_array())
                return invalid("filters", "a list of {name, extensions}");
            DialogFilter filter { entry["name"].get<std::string>(), {} };
            for (auto const& extension : entry["extensions"]) {
                if (!extension.is_string())
                    return invalid("filters", "extensions as strings");
                filter.extensions.push_back(extension.get<std::string>());
            }
            filters.push_back(std::move(filter));
        }
        return filters;
    }

private:
    PluginCall m_call;
    Json const& m_args;
};

// The two vocabularies differ only for the undecided state: browsers call it "default", as in the
// web Notification API, while the plug-in's own state commands say "prompt".
std::string_view permission_text(NotificationPermission permission, bool web_names)
{
    switch (permission) {
    case NotificationPermission::Granted:
        return "granted";
    case NotificationPermission::Denied:
        return "denied";
    case NotificationPermission::Prompt:
        return web_names ? "default" : "prompt";
    }
    // Reached only for a value outside the enumerators, which then counts as a refusal.
    return "denied";
}

// Open and save have their own branches; any other dialog command is shown as a message box. A
// cancelled file dialog is a successful null, not an error.
Result<Json> run_dialog(PluginCall call, Args const& args, PlatformServices& platform)
{
    if (call.command == "open") {
        OpenDialogOptions options;
        options.directory = TRY(args.flag("directory"));
        options.multiple = TRY(args.flag("multiple"));
        options.title = TRY(args.optional_string("title"));
        options.filters = TRY(args.filters());
        options.default_path = TRY(args.optional_string("defaultPath"));
        auto paths = TRY(platform.choose_files(options));
        // Covers both forms of the answer, and must come before front(), which may not be called
        // on an empty list.
        if (paths.empty())
            return Json(nullptr);
        // The shape follows the request, not the number of paths: one chosen file gives ["/a"]
        // with `multiple` and plain "/a" without it.
        if (options.multiple)
            return Json(paths);
        return Json(paths.front());
    }
    if (call.command == "save") {
        SaveDialogOptions options;
        options.title = TRY(args.optional_string("title"));
        options.filters = TRY(args.filters());
        options.default_path = TRY(args.optional_string("defaultPath"));
        auto path = TRY(platform.choose_save_path(options));
        return path ? Json(*path) : Json(nullptr);
    }
    MessageDialogOptions options;
    options.message = TRY(args.string("message"));
    options.title = TRY(args.optional_string("title"));
    // A missing kind is read as "info", which assigns nothing below and leaves the default of the
    // options in place. An unknown word is refused before any box appears.
    auto kind = TRY(args.optional_string("kind")).value_or("info");
    if (kind == "warning")
        options.kind = MessageKind::Warning;
    else if (kind == "error")
        options.kind = MessageKind::Error;
    else if (kind != "info")
        return args.invalid("kind", "\"info\", \"warning\" or \"error\"");
    // Assigned only when given, so that the default label of the options survives otherwise.
    if (auto ok = TRY(args.optional_string("okLabel")))
        options.ok_label = *ok;
    options.cancel_label = TRY(args.optional_string("cancelLabel"));
    options.share_key = TRY(args.optional_string("share"));
    return Json(TRY(platform.show_message(options)));
}

Result<Json> run_notification(PluginCall call, Args const& args, PlatformServices& platform)
{
    // An undecided permission answers false here, the same as a denied one; permission_state tells
    // the two apart.
    if (call.command == "is_permission_granted")
        return Json(TRY(platform.notification_permission()) == NotificationPermission::Granted);
    if (call.command == "permission_state" || call.command == "check_permissions")
        return Json(permission_text(TRY(platform.notification_permission()), false));
    if (call.command == "request_permission")
        return Json(permission_text(TRY(platform.request_notification_permission()), true));
    if (call.command == "notify" || call.command == "show") {
        Notice notice { TRY(args.string("title")), TRY(args.optional_string("body")) };
        TRY(platform.show_notice(notice));
        return Json(nullptr);
    }
    return fail("notification.{} is not available on this platform", call.command);
}

// Anything but open_url works on a path, and anything but open_path among those reveals it in its
// folder. Both path commands pass the same scope check first.
Result<Json> run_opener(PluginCall call, Args const& args, PluginServices services)
{
    if (call.command == "open_url") {
        auto url = TRY(args.string("url"));
        if (!app::opener_allows_url(url))
            return fail("Not allowed to open url {}", url);
        TRY(services.platform.open_url(url));
        return Json(nullptr);
    }
    // Paths handed to the desktop opener could name a program or a script; only files the interface may
    // already show (inside the asset scope) are opened.
    auto requested = TRY(args.string("path"));
    // The resolved path is what goes to the platform below, not the requested text, so the path
    // acted on is the one the scope answered for.
    auto resolved = services.scope.resolve(requested);
    if (!resolved)
        return fail("Not allowed to open path {}", requested);
    if (call.command == "open_path")
        TRY(services.platform.open_path(*resolved));
    else
        TRY(services.platform.reveal_in_folder(*resolved));
    return Json(nullptr);
}

// Date and body stay in the object as null when unknown, so the page finds the same four keys in
// each answer.
Json update_json(UpdateInfo const& update)
{
    return Json { { "version", update.version }, { "date", update.date ? Json(*update.date) : Json(nullptr) },
        { "body", update.body ? Json(*update.body) : Json(nullptr) }, { "currentVersion", update.current_version } };
}

// A first chunk of 500 bytes gives {"event":"Progress","data":{"chunkLength":500}}. An unknown
// total size is a null contentLength, and Finished carries no data member.
Json progress_json(UpdateProgress const& progress)
{
    switch (progress.kind) {
    case UpdateProgress::Kind::Started:
        return Json { { "event", "Started" },
            { "data", { { "contentLength", progress.content_length ? Json(*progress.content_length) : Json(nullptr) } } } };
    case UpdateProgress::Kind::Progress:
        return Json { { "event", "Progress" }, { "data", { { "chunkLength", progress.chunk_length } } } };
    case UpdateProgress::Kind::Finished:
        break;
    }
    return Json { { "event", "Finished" } };
}

// Besides check and install, each command downloads; download_and_install then installs as well.
Result<Json> run_updater(PluginCall call, Args const& args, PluginServices services)
{
    if (call.command == "check") {
        auto update = TRY(services.platform.check_for_update());
        return update ? update_json(*update) : Json(nullptr);
    }
    if (call.command == "install") {
        TRY(services.platform.install_update());
        return Json(nullptr);
    }
    // The event name is checked before the download starts, so a bad one costs no transfer.
    // Without a name the download runs and its progress is dropped.
    auto channel = TRY(args.optional_string("progressEvent"));
    if (channel && !is_valid_event_name(*channel))
        return args.invalid("progressEvent", "an event name");
    // The callback refers to locals of this function, so download_update may call it only until it
    // returns.
    TRY(services.platform.download_update([&](UpdateProgress const& progress) {
        if (channel)
            services.events.emit(*channel, progress_json(progress));
    }));
    // Reached only after a successful download, as TRY returns early on failure.
    if (call.command == "download_and_install")
        TRY(services.platform.install_update());
    return Json(nullptr);
}

Result<Json> run_event(PluginCall call, Args const& args, EventHub& events)
{
    // Answered before the arguments are read, so these two commands need no valid event name.
    if (call.command == "listen" || call.command == "unlisten")
        return Json(nullptr);
    auto event = TRY(args.string("event"));
    if (!is_valid_event_name(event))
        return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    auto const* payload = args.member("payload");
    // A missing payload is sent as null, so listeners get a payload value either way.
    events.emit(std::move(event), payload ? *payload : Json(nullptr));
    return Json(nullptr);
}

// Takes no arguments and has no failure path: a command it does not know is answered with null,
// unlike in most other plug-ins.
Result<Json> run_app(PluginCall call, PlatformServices& platform)
{
    auto info = platform.app_info();
    if (call.command == "version" || call.command == "shell_version")
        return Json(info.version);
    if (call.command == "name")
        return Json(info.name);
    if (call.command == "identifier")
        return Json(info.identifier);
    // The bundle type is unknown to a build that is not packaged; the listener commands need no work here, as
    // every event reaches the page.
    return Json(nullptr);
}

}

// For example "plugin:dialog|open" gives plug-in "dialog" and command "open". Both are views into
// `name`; nothing is copied.
std::optional<PluginCall> parse_plugin_call(std::string_view name)
{
    if (!name.starts_with(PLUGIN_PREFIX))
        return std::nullopt;
    name.remove_prefix(PLUGIN_PREFIX.size());
    // The first bar splits, so "plugin:a|b|c" has the command "b|c". Names with an empty half,
    // such as "plugin:|open" or "plugin:dialog|", give nothing.
    auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size())
        return std::nullopt;
    return PluginCall { name.substr(0, bar), name.substr(bar + 1) };
}

std::string permission_error(PluginCall call)
{
    return fmt::format("{}.{} not allowed", call.plugin, call.command);
}

// Decided by plug-in alone, so a quick command such as is_permission_granted is counted as
// blocking along with its slower siblings.
bool plugin_call_blocks(PluginCall call)
{
    // Every updater call waits on the update server (a check up to its time limit), and a headless start's
    // notices wait for the page, neither of which may hold a thread of the pool that short calls need.
    return call.plugin == "dialog" || call.plugin == "opener" || call.plugin == "notification" || call.plugin == "process"
        || call.plugin == "updater";
}

// Plain ASCII ranges keep the locale out of the test. Bytes of multi-byte UTF-8 characters fall
// outside them, so "é" is refused, as is an empty name.
bool is_valid_event_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

namespace {

// Handlers with several commands deal with unknown ones themselves. The window and deep-link
// plug-ins answer one command each; their others fall through to the error at the end.
Result<Json> run_plugin_command(PluginCall call, Json const& args, PluginServices services)
{
    Args reader(call, args);
    if (call.plugin == "app")
        return run_app(call, services.platform);
    if (call.plugin == "event")
        return run_event(call, reader, services.events);
    if (call.plugin == "dialog")
        return run_dialog(call, reader, services.platform);
    if (call.plugin == "notification")
        return run_notification(call, reader, services.platform);
    if (call.plugin == "opener")
        return run_opener(call, reader, services);
    if (call.plugin == "updater")
        return run_updater(call, reader, services);
    // Any command but restart exits. The status is read leniently, without the reader's errors:
    // {"code":3} exits with 3, while a missing code or the text "3" gives 0.
    if (call.plugin == "process") {
        if (call.command == "restart")
            TRY(services.platform.restart());
        else
            TRY(services.platform.exit(args.is_object() && args.contains("code") && args["code"].is_number_integer()
                    ? args["code"].get<int>()
                    : 0));
        return Json(nullptr);
    }
    if (call.plugin == "window" && call.command == "title")
        return Json(std::string(app::MAIN_WINDOW.title));
    // The source is a std::function that may be empty, and calling an empty one throws, hence the
    // test first.
    if (call.plugin == "deep-link" && call.command == "get_current")
        return services.deep_links ? services.deep_links() : Json(nullptr);
    return fail("{}.{} is not available on this platform", call.plugin, call.command);
}

}

// The handlers build sorted objects, and the conversion keeps that order: an update written as
// version, date, body, currentVersion goes out as body, currentVersion, date, version.
Result<nlohmann::ordered_json> run_plugin_call(PluginCall call, Json const& args, PluginServices services)
{
    return nlohmann::ordered_json(TRY(run_plugin_command(call, args, services)));
}

}
