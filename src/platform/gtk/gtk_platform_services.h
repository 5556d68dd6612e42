#pragma once

#include <functional>
#include <mutex>

#include <gtk/gtk.h>

#include "platform/app_updater.h"
#include "platform/gtk/main_thread.h"
#include "platform/platform_services.h"

namespace zolta::desktop {

enum class QuitKind {
    Exit,
    // Ends the application, then starts the program again.
    Restart,
};

// The platform services of the desktop: GTK file choosers (the desktop's native ones where it has them) and
// message dialogs, desktop notices through libnotify, the desktop's default applications through GIO (programs
// started from an argument vector, never through a shell), quitting or restarting through the main loop, and
// the application's updater.
// Calls arrive on the bridge's threads; the dialogs run on the main thread while the caller waits.
class GtkPlatformServices final : public platform::PlatformServices {
public:
    using QuitRequest = std::function<void(int code, QuitKind kind)>;

    // On the main thread. `parent` answers the window dialogs belong to (or null).
    GtkPlatformServices(MainThreadQueue& main, std::function<GtkWindow*()> parent, QuitRequest request_quit,
        platform::AppUpdater& updater);
    ~GtkPlatformServices() override;

    Result<std::vector<std::string>> choose_files(platform::OpenDialogOptions const& options) override;
    Result<std::optional<std::string>> choose_save_path(platform::SaveDialogOptions const& options) override;
    Result<std::string> show_message(platform::MessageDialogOptions const& options) override;
    Result<platform::NotificationPermission> notification_permission() override;
    Result<platform::NotificationPermission> request_notification_permission() override;
    Result<void> show_notice(platform::Notice const& notice) override;
    Result<void> open_url(std::string const& url) override;
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> reveal_in_folder(std::filesystem::path const& path) override;
    Result<void> restart() override;
    Result<void> exit(int code) override;
    Result<std::optional<platform::UpdateInfo>> check_for_update() override;
    Result<void> download_update(std::function<void(platform::UpdateProgress const&)> const& progress) override;
    Result<void> install_update() override;

private:
    MainThreadQueue& m_main;
    std::function<GtkWindow*()> m_parent;
    QuitRequest m_request_quit;
    platform::AppUpdater& m_updater;
    bool m_notices_ready { false };
    std::mutex m_notice_mutex;
};

}
