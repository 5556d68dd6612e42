#include "platform/headless_platform_services.h"

#include "platform/opener.h"

namespace zolta::platform {

namespace {

constexpr std::string_view NO_WINDOW = "This needs the application window; Zolta is running without one (headless)";

}

HeadlessPlatformServices::HeadlessPlatformServices(std::function<void()> request_quit,
    std::function<void()> request_restart, AppUpdater& updater)
    : m_request_quit(std::move(request_quit))
    , m_request_restart(std::move(request_restart))
    , m_updater(updater)
{
}

Result<std::vector<std::string>> HeadlessPlatformServices::choose_files(OpenDialogOptions const&)
{
    return fail(std::string(NO_WINDOW));
}

Result<std::optional<std::string>> HeadlessPlatformServices::choose_save_path(SaveDialogOptions const&)
{
    return fail(std::string(NO_WINDOW));
}

Result<std::string> HeadlessPlatformServices::show_message(MessageDialogOptions const&)
{
    return fail(std::string(NO_WINDOW));
}

Result<NotificationPermission> HeadlessPlatformServices::notification_permission()
{
    return NotificationPermission::Denied;
}

Result<NotificationPermission> HeadlessPlatformServices::request_notification_permission()
{
    return NotificationPermission::Denied;
}

Result<void> HeadlessPlatformServices::show_notice(Notice const&)
{
    return fail(std::string(NO_WINDOW));
}

Result<void> HeadlessPlatformServices::open_url(std::string const& url)
{
    return open_with_desktop(url);
}

Result<void> HeadlessPlatformServices::open_path(std::filesystem::path const& path)
{
    return open_with_desktop(path.string());
}

Result<void> HeadlessPlatformServices::reveal_in_folder(std::filesystem::path const& path)
{
    return open_with_desktop(path.parent_path().string());
}

Result<void> HeadlessPlatformServices::restart()
{
    if (!m_request_restart)
        return fail("Zolta cannot restart itself in this start");
    m_request_restart();
    return {};
}

Result<void> HeadlessPlatformServices::exit(int)
{
    if (m_request_quit)
        m_request_quit();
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
