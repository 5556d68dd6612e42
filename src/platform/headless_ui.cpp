/*
 * Builds and owns the parts of a start without a window: page broker, updater, platform services,
 * asset server, bridge and browser transport. Calls from the browser enter through the transport
 * and reach the bridge, which runs commands against the platform services; those may in turn ask
 * the page through the broker. The parts refer to one another, so `start` creates them in order of
 * need, with the transport last, and `stop` ends the waiting work before the transport.
 */
#include "platform/headless_ui.h"

#include <cstdlib>

#include "platform/app_context.h"
#include "platform/embedded_assets.h"
#include "platform/headless_platform_services.h"
#include "platform/opener.h"
#include "platform/page_request_commands.h"
#include "platform/test_hooks.h"

namespace zolta::platform {

// Only works out the path and creates nothing. XDG_DATA_HOME set to "/data" gives the identifier's
// folder under "/data"; an empty or relative value is passed over, and HOME is tried with
// ".local/share" added.
Result<std::filesystem::path> application_data_dir()
{
    std::filesystem::path base;
    if (char const* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/') {
        base = data_home;
    } else if (char const* home = std::getenv("HOME"); home && *home == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return fail("Neither XDG_DATA_HOME nor HOME names an absolute folder");
    }
    return base / std::string(app::IDENTIFIER);
}

Result<std::unique_ptr<HeadlessUi>> HeadlessUi::start(Runtime& runtime, CommandRegistry commands,
    HeadlessUiOptions options)
{
    // From here on a failed step returns early and destroys a half-built object, which is why
    // `stop` tests its pointers.
    auto ui = std::unique_ptr<HeadlessUi>(new HeadlessUi());
    ui->m_scope.allow_directory(TRY(application_data_dir()));

    BrowserTransportOptions transport_options;
    transport_options.port = options.port;
    transport_options.page_stream = std::move(options.page_stream);
    transport_options.answer_spool_folder = std::move(options.answer_spool_folder);
    transport_options.extra_guard = test_request_guard();
    ui->m_updater = std::make_unique<AppUpdater>();
    ui->m_pages = std::make_unique<PageRequestBroker>(ui->m_events, runtime.stop_token());
    // Must come before the registry is moved into the bridge below.
    TRY(add_page_request_commands(commands, *ui->m_pages));
    if (test_hooks_enabled()) {
        // A test that names an update endpoint gets the real updater against it (restarts are still only
        // recorded); the others keep the scripted one, so that no test reaches the maker's server.
        auto scripted = std::make_unique<ScriptedPlatformServices>();
        if (char const* endpoint = std::getenv(std::string(UPDATE_ENDPOINT_TEST_VARIABLE).c_str()); endpoint && *endpoint)
            scripted->use_updater(*ui->m_updater);
        // The routes are made from the object while it is still at hand. Moving the unique_ptr
        // afterwards does not change the object's address.
        transport_options.extra_routes = test_hook_routes(*scripted, ui->m_events);
        ui->m_platform = std::move(scripted);
    } else {
        HeadlessServicesOptions services;
        services.request_quit = std::move(options.request_quit);
        services.request_restart = std::move(options.request_restart);
        services.desktop_opener = desktop_opener_command();
        services.home = home_folder();

        PageHandOverOptions hand_over;
        // The opener and the timeout are read here because `services` is moved away below.
        hand_over.desktop_opener = services.desktop_opener;
        hand_over.start_program = std::move(options.start_program);
        hand_over.page_timeout = services.page_timeout;
        // The assets are served from here on; the page opens in a tab what the asset route would give it.
        hand_over.page_can_read = [self = ui.get()](std::filesystem::path const& file) {
            // `m_assets` is still null when this function is made, so a call before the asset
            // server exists answers false.
            return self->m_assets && self->m_assets->serve_local(file.string(), std::nullopt).status == 200;
        };
        ui->m_hand_over = std::make_unique<PageHandOver>(*ui->m_pages, std::move(hand_over));
        ui->m_platform = std::make_unique<HeadlessPlatformServices>(*ui->m_pages, std::move(services), *ui->m_updater);
    }

    ui->m_assets = std::make_unique<AssetServer>(embedded_assets(), ui->m_scope);
    ui->m_bridge = std::make_unique<Bridge>(std::move(commands), *ui->m_platform, ui->m_events, ui->m_scope, runtime);
    // Set before the transport starts, so a page's first call already finds the source.
    ui->m_bridge->set_deep_link_source(std::move(options.current_deep_links));
    ui->m_transport = TRY(BrowserTransport::start(*ui->m_bridge, *ui->m_assets, std::move(transport_options)));
    return ui;
}

Result<void> HeadlessUi::show_folder(std::filesystem::path const& folder)
{
    // `m_hand_over` is null when test hooks are on, so these three methods then go to the scripted
    // platform services.
    return m_hand_over ? m_hand_over->show_folder(folder) : m_platform->open_path(folder);
}

Result<void> HeadlessUi::open_file(std::filesystem::path const& file)
{
    return m_hand_over ? m_hand_over->open_file(file) : m_platform->open_path(file);
}

Result<void> HeadlessUi::open_url(std::string const& url)
{
    return m_hand_over ? m_hand_over->open_url(url) : m_platform->open_url(url);
}

HeadlessUi::~HeadlessUi()
{
    // Runs while all members still exist. After an earlier call to `stop` this repeats it, so the
    // parts must accept being stopped twice.
    stop();
}

void HeadlessUi::stop()
{
    // Calls that wait for the page end first, so the bridge's calls in progress can finish.
    if (m_pages)
        m_pages->stop();
    if (m_updater)
        m_updater->cancel();
    if (m_transport)
        m_transport->stop();
}

}
