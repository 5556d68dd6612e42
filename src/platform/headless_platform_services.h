#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_updater.h"
#include "platform/page_requests.h"
#include "platform/platform_services.h"

namespace zolta::platform {

// The kinds of request a headless start hands to the page, with their parameters and the answers it expects:
// - "message" {title, message, kind, okLabel, cancelLabel}: the label of the button pressed;
// - "open" {title, directory, multiple, filters, startFolder, home}: a list of absolute paths ([] or null when
//   cancelled);
// - "save" {title, directory: false, filters, startFolder, home, fileName}: an absolute path, or null;
// - "open-url" {url}, "show-path" {path, action: "open"|"reveal"}, "open-file" {path, viewable} (page_hand_over.h),
//   "notice" {title, body}: null once done;
// - "notification-permission" {request}: "granted", "denied" or "default" (the browser's names), after asking
//   the user when `request` is true.
namespace page_request_kind {
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view OPEN = "open";
inline constexpr std::string_view SAVE = "save";
inline constexpr std::string_view OPEN_URL = "open-url";
inline constexpr std::string_view SHOW_PATH = "show-path";
inline constexpr std::string_view OPEN_FILE = "open-file";
inline constexpr std::string_view NOTICE = "notice";
inline constexpr std::string_view NOTIFICATION_PERMISSION = "notification-permission";
}

struct HeadlessServicesOptions {
    // Ends the application the way the stop signals do.
    std::function<void()> request_quit;
    // The same, after which the program starts again.
    std::function<void()> request_restart;
    // The desktop's opener for folders and files (desktop_opener_command()); without one the page shows the
    // path instead.
    std::optional<std::vector<std::string>> desktop_opener;
    // Where pickers start when the caller names no folder.
    std::filesystem::path home;
    // How long a person may take over a dialog or a picker, and how long the page may take over what it does
    // by itself (a notice, a link, a permission state).
    std::chrono::milliseconds person_timeout { std::chrono::minutes(15) };
    std::chrono::milliseconds page_timeout { std::chrono::seconds(20) };
};

// The platform services of a start without a window. What a window would show is shown by the page that the
// user opened in a browser: dialogs, pickers over this machine's files, links in a new tab, notices through
// the browser's notifications. Folders open with the desktop's opener where this machine has a display
// session, and are shown by the page otherwise. Quitting and restarting take the path of SIGTERM; updates go
// through the application's updater.
class HeadlessPlatformServices final : public PlatformServices {
public:
    HeadlessPlatformServices(PageRequestBroker& pages, HeadlessServicesOptions options, AppUpdater& updater);

    Result<std::vector<std::string>> choose_files(OpenDialogOptions const& options) override;
    Result<std::optional<std::string>> choose_save_path(SaveDialogOptions const& options) override;
    Result<std::string> show_message(MessageDialogOptions const& options) override;
    Result<NotificationPermission> notification_permission() override;
    Result<NotificationPermission> request_notification_permission() override;
    Result<void> show_notice(Notice const& notice) override;
    Result<void> open_url(std::string const& url) override;
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> reveal_in_folder(std::filesystem::path const& path) override;
    Result<void> restart() override;
    Result<void> exit(int code) override;
    Result<std::optional<UpdateInfo>> check_for_update() override;
    Result<void> download_update(std::function<void(UpdateProgress const&)> const& progress) override;
    Result<void> install_update() override;

private:
    Result<NotificationPermission> ask_permission(bool request);
    Result<void> show_folder(std::filesystem::path const& target, std::filesystem::path const& shown, std::string_view action);
    std::string start_folder(std::optional<std::string> const& default_path) const;

    PageRequestBroker& m_pages;
    HeadlessServicesOptions m_options;
    AppUpdater& m_updater;
};

// The user's home folder: HOME when it names an absolute folder, else the password database's entry, else "/".
std::filesystem::path home_folder();

}
