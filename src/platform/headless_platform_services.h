#pragma once

#include <functional>

#include "platform/app_updater.h"
#include "platform/platform_services.h"

namespace zolta::platform {

// The platform services of a start without a window: no dialogs or desktop notices (the page is told so), the
// desktop opener through xdg-open, quitting and restarting through the same path as SIGTERM, and the
// application's updater.
class HeadlessPlatformServices final : public PlatformServices {
public:
    // `request_quit` ends the application the way the stop signals do; `request_restart` does the same and
    // then starts the program again.
    HeadlessPlatformServices(std::function<void()> request_quit, std::function<void()> request_restart,
        AppUpdater& updater);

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
    std::function<void()> m_request_quit;
    std::function<void()> m_request_restart;
    AppUpdater& m_updater;
};

}
