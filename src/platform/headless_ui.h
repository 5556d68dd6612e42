#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/app_updater.h"
#include "platform/asset_scope.h"
#include "platform/asset_server.h"
#include "platform/bridge.h"
#include "platform/browser_transport.h"
#include "platform/command_registry.h"
#include "platform/event_hub.h"
#include "platform/page_hand_over.h"
#include "platform/page_requests.h"
#include "platform/platform_services.h"

namespace zolta::platform {

struct HeadlessUiOptions {
    std::uint16_t port { 0 };
    // Ends the application the way SIGINT and SIGTERM do (the page's "exit" uses it).
    std::function<void()> request_quit;
    // The same, after which the program starts again (the page's "restart", after an update).
    std::function<void()> request_restart;
    // Answers the page's `plugin:deep-link|get_current`.
    DeepLinkSource current_deep_links;
    // Starts a program without waiting for it: the desktop's opener, where this machine has a display.
    std::function<Result<void>(std::vector<std::string> const& argv)> start_program;
    // Told of each event stream a page opens (BrowserTransportOptions::page_stream).
    std::function<std::shared_ptr<void>(std::string_view page)> page_stream;
    // Where answers that a page reads slowly wait (BrowserTransportOptions::answer_spool_folder).
    std::filesystem::path answer_spool_folder;
};

// The interface served without a window: the embedded assets, the bridge core and the browser transport on
// loopback, with the application data folder in the asset scope. Dialogs, pickers, links and notices are
// handed to the attached page (see HeadlessPlatformServices and page_request_commands.h). In test builds
// started with ZOLTA_TEST_HOOKS=1, the platform services are scripted and test routes exist under "/__test/".
class HeadlessUi {
public:
    static Result<std::unique_ptr<HeadlessUi>> start(Runtime& runtime, CommandRegistry commands,
        HeadlessUiOptions options);
    ~HeadlessUi();

    // The address to print: it opens the interface in a browser and hands the per-launch secret over.
    std::string url() const { return m_transport->url(); }
    EventHub& events() { return m_events; }
    AssetScope& asset_scope() { return m_scope; }
    AppUpdater& updater() { return *m_updater; }
    PlatformServices& platform() { return *m_platform; }

    // What the application's commands show the person and do not wait for (PageHandOver): a folder, a file, a
    // link. A start with the test hooks records them with its scripted services instead.
    Result<void> show_folder(std::filesystem::path const& folder);
    Result<void> open_file(std::filesystem::path const& file);
    Result<void> open_url(std::string const& url);

    void stop();

private:
    HeadlessUi() = default;

    EventHub m_events;
    AssetScope m_scope;
    std::unique_ptr<AppUpdater> m_updater;
    std::unique_ptr<PageRequestBroker> m_pages;
    std::unique_ptr<PageHandOver> m_hand_over;
    std::unique_ptr<PlatformServices> m_platform;
    std::unique_ptr<AssetServer> m_assets;
    std::unique_ptr<Bridge> m_bridge;
    std::unique_ptr<BrowserTransport> m_transport;
};

// The application data folder: $XDG_DATA_HOME/com.quorvex.app, else ~/.local/share/com.quorvex.app.
Result<std::filesystem::path> application_data_dir();

}
