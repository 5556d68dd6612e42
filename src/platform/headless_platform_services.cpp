/*
 * Carries out platform services by asking the page: a dialog, picker, notice or link becomes a
 * JSON request to the broker, and the calling method waits for the answer or a timeout. A check
 * function travels with the request and accepts, normalises or refuses what the page says; the
 * method then converts the accepted JSON to its result type without testing it again. Folders go
 * to the desktop's opener instead when one is configured. Quit and restart run callbacks from the
 * options, and update calls go to the updater. The broker and the updater are held by reference,
 * so both must outlive this object.
 */
#include "platform/headless_platform_services.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/app_context.h"
#include "platform/opener.h"

namespace zolta::platform {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Keeps an absent text as JSON null, so the page can tell it from a text that is present but
// empty.
Json optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json filters_json(std::vector<DialogFilter> const& filters)
{
    Json list = Json::array();
    for (auto const& filter : filters)
        list.push_back(Json { { "name", filter.name }, { "extensions", filter.extensions } });
    return list;
}

// A path the page chose, in the form a desktop picker gives it: absolute, without "." or ".." parts or a
// trailing "/".
Result<fs::path> chosen_path(Json const& value)
{
    if (!value.is_string())
        return fail("Đường dẫn được chọn phải là chữ");
    fs::path path(value.get<std::string>());
    if (!path.is_absolute())
        return fail("Đường dẫn phải bắt đầu từ thư mục gốc \"/\": {}", quoted_path(path));
    // This works on the text alone and does not touch the disk: "/srv/./a/../b/" becomes
    // "/srv/b/". The trailing "/" leaves an empty file name, so the parent path "/srv/b" is taken.
    // The root "/" has no relative part and stays as it is.
    path = path.lexically_normal();
    if (path.has_relative_path() && !path.has_filename())
        path = path.parent_path();
    return path;
}

// What an open picker may answer: existing folders for a folder picker, existing files otherwise, and one of
// them unless several were asked for.
PageAnswerCheck open_check(OpenDialogOptions const& options)
{
    // The two flags are copied into the check, so it does not depend on `options` staying alive.
    return [directory = options.directory, multiple = options.multiple](Json const& value) -> Result<Json> {
        // Null means the user cancelled. It becomes an empty list, so the caller has one form of
        // cancelling to handle.
        if (value.is_null())
            return Json::array();
        if (!value.is_array())
            return fail("Câu trả lời của hộp chọn phải là danh sách đường dẫn");
        if (!multiple && value.size() > 1)
            return fail("Hộp chọn này chỉ nhận một mục");
        Json paths = Json::array();
        for (auto const& entry : value) {
            auto path = TRY(chosen_path(entry));
            std::error_code error;
            // The status follows symbolic links, so a link to a folder counts as a folder. One
            // entry that fails a test below refuses the whole answer, not just that entry.
            auto status = fs::status(path, error);
            if (!fs::exists(status))
                return fail("Không tìm thấy {}", quoted_path(path));
            if (directory && !fs::is_directory(status))
                return fail("Không phải thư mục: {}", quoted_path(path));
            if (!directory && !fs::is_regular_file(status))
                return fail("Không phải file: {}", quoted_path(path));
            paths.push_back(path_text(path));
        }
        return paths;
    };
}

// What a save picker may answer: a file name inside an existing folder, not itself a folder. Whether an existing
// file may be replaced was the page's question to the user.
Result<Json> check_save(Json const& value)
{
    // Null stays null here, and `choose_save_path` turns it into an empty optional.
    if (value.is_null())
        return Json(nullptr);
    auto path = TRY(chosen_path(value));
    auto name = path.filename().string();
    // The root "/" ends here, since its file name is empty.
    if (name.empty() || name == "." || name == "..")
        return fail("Hãy đặt tên file");
    std::error_code error;
    if (!fs::is_directory(path.parent_path(), error))
        return fail("Thư mục không tồn tại: {}", quoted_path(path.parent_path()));
    // An existing folder is refused even if the page wrote it with a trailing "/", because
    // `chosen_path` has removed that. A path that does not exist yet passes.
    if (fs::is_directory(path, error))
        return fail("Đã có thư mục tên {}; hãy đặt tên khác", quoted_text(name));
    return Json(path_text(path));
}

// Accepts exactly the labels sent with the request. Without a cancel label only the OK label
// passes, and null is refused, so closing the dialog must also be reported as one of its buttons.
PageAnswerCheck message_check(MessageDialogOptions const& options)
{
    return [ok = options.ok_label, cancel = options.cancel_label](Json const& value) -> Result<Json> {
        if (value.is_string() && (value == ok || (cancel && value == *cancel)))
            return value;
        return fail("Câu trả lời phải là nhãn của một nút trong hộp thoại");
    };
}

Result<Json> check_permission(Json const& value)
{
    // A value that is not a string compares unequal to all three names, so it needs no type test
    // of its own.
    if (value == "granted" || value == "denied" || value == "default")
        return value;
    return fail("Quyền thông báo phải là \"granted\", \"denied\" hoặc \"default\"");
}

std::string_view kind_text(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Warning:
        return "warning";
    case MessageKind::Error:
        return "error";
    // Info leaves the switch to share the final return, which also covers a value outside the
    // named cases.
    case MessageKind::Info:
        break;
    }
    return "info";
}

}

fs::path home_folder()
{
    if (char const* home = std::getenv("HOME"); home && *home == '/')
        return home;
    passwd entry {};
    passwd* found = nullptr;
    // The strings of `entry` are stored in this buffer, so `pw_dir` is valid only while it lives;
    // the return copies the text into a path. A lookup can return 0 and still leave `found` null
    // when the user has no entry, hence the separate test.
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir == '/')
        return found->pw_dir;
    return "/";
}

HeadlessPlatformServices::HeadlessPlatformServices(PageRequestBroker& pages, HeadlessServicesOptions options,
    AppUpdater& updater)
    : m_pages(pages)
    , m_options(std::move(options))
    , m_updater(updater)
{
}

std::string HeadlessPlatformServices::start_folder(std::optional<std::string> const& default_path) const
{
    // Like the desktop picker: a folder is opened, a file's folder is opened, anything else starts at home.
    if (default_path && !default_path->empty()) {
        fs::path path(*default_path);
        std::error_code error;
        if (path.is_absolute() && fs::is_directory(path, error))
            return path_text(path.lexically_normal());
        // Only one level up is tried. With "/srv/data" present, "/srv/data/new.txt" gives
        // "/srv/data"; if that folder is missing too, or the path is relative, the picker starts
        // at home.
        if (path.is_absolute() && fs::is_directory(path.parent_path(), error))
            return path_text(path.parent_path().lexically_normal());
    }
    return path_text(m_options.home);
}

Result<std::vector<std::string>> HeadlessPlatformServices::choose_files(OpenDialogOptions const& options)
{
    Json params {
        { "title", optional_text(options.title) },
        { "directory", options.directory },
        { "multiple", options.multiple },
        { "filters", filters_json(options.filters) },
        { "startFolder", start_folder(options.default_path) },
        { "home", path_text(m_options.home) },
    };
    auto chosen = TRY(m_pages.ask({ std::string(page_request_kind::OPEN), std::move(params), m_options.person_timeout,
        open_check(options) }));
    // Relies on `open_check` having left a list of strings; a cancelled picker gives an empty
    // vector, not an error.
    return chosen.get<std::vector<std::string>>();
}

Result<std::optional<std::string>> HeadlessPlatformServices::choose_save_path(SaveDialogOptions const& options)
{
    std::string file_name;
    if (options.default_path && !options.default_path->empty()) {
        fs::path path(*options.default_path);
        std::error_code error;
        // A default path that is an existing folder only sets where the picker starts. Otherwise
        // its last part is the suggested name: a bare "report.csv" starts at home with
        // "report.csv" filled in.
        if (!fs::is_directory(path, error))
            file_name = path.filename().string();
    }
    Json params {
        { "title", optional_text(options.title) },
        { "directory", false },
        { "filters", filters_json(options.filters) },
        { "startFolder", start_folder(options.default_path) },
        { "home", path_text(m_options.home) },
        { "fileName", lossy_utf8(file_name) },
    };
    // `check_save` looks at the disk when the answer arrives, so the folder could still change
    // before the caller writes the file.
    auto chosen
        = TRY(m_pages.ask({ std::string(page_request_kind::SAVE), std::move(params), m_options.person_timeout, check_save }));
    if (chosen.is_null())
        return std::optional<std::string> {};
    return std::optional<std::string>(chosen.get<std::string>());
}

Result<std::string> HeadlessPlatformServices::show_message(MessageDialogOptions const& options)
{
    Json params {
        { "title", options.title.value_or(std::string(app::PRODUCT_NAME)) },
        { "message", options.message },
        { "kind", kind_text(options.kind) },
        { "okLabel", options.ok_label },
        { "cancelLabel", optional_text(options.cancel_label) },
    };
    auto pressed = TRY(m_pages.ask({ std::string(page_request_kind::MESSAGE), std::move(params), m_options.person_timeout,
        message_check(options), options.share_key.value_or(std::string()) }));
    return pressed.get<std::string>();
}

Result<NotificationPermission> HeadlessPlatformServices::ask_permission(bool request)
{
    // Asking shows the browser's own prompt, which waits for the person.
    auto timeout = request ? m_options.person_timeout : m_options.page_timeout;
    auto state = TRY(m_pages.ask({ std::string(page_request_kind::NOTIFICATION_PERMISSION), Json { { "request", request } },
        timeout, check_permission }));
    if (state == "granted")
        return NotificationPermission::Granted;
    if (state == "denied")
        return NotificationPermission::Denied;
    // Only "default" is left here, because `check_permission` lets no fourth value through.
    return NotificationPermission::Prompt;
}

Result<NotificationPermission> HeadlessPlatformServices::notification_permission()
{
    return ask_permission(false);
}

Result<NotificationPermission> HeadlessPlatformServices::request_notification_permission()
{
    return ask_permission(true);
}

Result<void> HeadlessPlatformServices::show_notice(Notice const& notice)
{
    Json params { { "title", notice.title }, { "body", optional_text(notice.body) } };
    TRY(m_pages.ask({ std::string(page_request_kind::NOTICE), std::move(params), m_options.page_timeout, check_done }));
    return {};
}

Result<void> HeadlessPlatformServices::open_url(std::string const& url)
{
    // The person's browser is where the link belongs, whatever this machine has.
    TRY(m_pages.ask({ std::string(page_request_kind::OPEN_URL), Json { { "url", url } }, m_options.page_timeout, check_done }));
    return {};
}

// `target` is what the desktop's opener receives and `shown` is what the page displays. They
// differ when revealing a file: for "/srv/a.txt" the opener gets "/srv", while the page gets the
// full path.
Result<void> HeadlessPlatformServices::show_folder(fs::path const& target, fs::path const& shown, std::string_view action)
{
    if (m_options.desktop_opener) {
        // A copy, so that the path added below does not stay in the stored command for the next
        // call.
        auto argv = *m_options.desktop_opener;
        argv.push_back(target.string());
        return run_program(argv);
    }
    Json params { { "path", path_text(shown) }, { "action", action } };
    TRY(m_pages.ask({ std::string(page_request_kind::SHOW_PATH), std::move(params), m_options.page_timeout, check_done }));
    return {};
}

Result<void> HeadlessPlatformServices::open_path(fs::path const& path)
{
    return show_folder(path, path, "open");
}

Result<void> HeadlessPlatformServices::reveal_in_folder(fs::path const& path)
{
    return show_folder(path.parent_path(), path, "reveal");
}

Result<void> HeadlessPlatformServices::restart()
{
    // A start without this callback cannot restart, and the caller is told so.
    if (!m_options.request_restart)
        return fail("Zolta cannot restart itself in this start");
    m_options.request_restart();
    return {};
}

// The exit code is not passed on, since `request_quit` takes no argument.
Result<void> HeadlessPlatformServices::exit(int)
{
    if (m_options.request_quit)
        m_options.request_quit();
    return {};
}

Result<std::optional<UpdateInfo>> HeadlessPlatformServices::check_for_update()
{
    return m_updater.check();
}

Result<void> HeadlessPlatformServices::download_update(std::function<void(UpdateProgress const&)> const& progress)
{
    return m_updater.download(progress);
}

Result<void> HeadlessPlatformServices::install_update()
{
    return m_updater.install();
}

}
