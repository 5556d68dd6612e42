#include "platform/gtk/desktop_app.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/app_context.h"
#include "platform/app_updater.h"
#include "platform/asset_scope.h"
#include "platform/asset_server.h"
#include "platform/bridge.h"
#include "platform/embedded_assets.h"
#include "platform/event_hub.h"
#include "platform/gtk/desktop_test_hooks.h"
#include "platform/gtk/desktop_window.h"
#include "platform/gtk/gtk_platform_services.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/script_message_transport.h"
#include "platform/gtk/tray_icon.h"
#include "platform/headless_ui.h"
#include "platform/restart.h"
#include "shell/deep_links.h"
#include "shell/pending_login_states.h"
#include "shell/session_folder.h"
#include "shell/single_instance.h"

namespace zolta::desktop {

using Json = nlohmann::json;

namespace {

void print_error(std::string_view text)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// Waits for the stop signals, which every thread blocks, and turns each into a quit on the main thread.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void()> on_stop)
    {
        m_thread = std::jthread([this, on_stop = std::move(on_stop)] {
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGINT);
            sigaddset(&signals, SIGTERM);
            while (true) {
                int received = 0;
                if (sigwait(&signals, &received) != 0)
                    continue;
                if (m_stopping.load())
                    return;
                on_stop();
            }
        });
    }

    ~StopSignalWatcher()
    {
        m_stopping.store(true);
        // The watcher takes this signal itself, so the process never sees it.
        pthread_kill(m_thread.native_handle(), SIGTERM);
    }

private:
    std::atomic<bool> m_stopping { false };
    std::jthread m_thread;
};

// Where the tray icon's image lives: the session's folder, private to the user, when it can be used.
std::optional<std::filesystem::path> icon_folder()
{
    auto folder = shell::session_folder();
    if (!folder) {
        print_error("tray: " + folder.error());
        return std::nullopt;
    }
    if (auto made = ensure_private_directory(*folder); !made) {
        print_error(fmt::format("tray: cannot create {}: {}", quoted_path(*folder), made.error()));
        return std::nullopt;
    }
    return *folder;
}

// What the application's connection reaches of this shell. The application keeps the connection after the
// shell has gone (its background tasks may still emit), so it reaches the shell only while it lives.
class ConnectionTarget {
public:
    ConnectionTarget(platform::EventHub& events, platform::AssetScope& scope)
        : m_events(&events)
        , m_scope(&scope)
    {
    }

    void emit(std::string event, nlohmann::ordered_json payload)
    {
        std::lock_guard lock(m_mutex);
        if (m_events)
            m_events->emit(std::move(event), std::move(payload));
    }

    Result<void> allow_directory(std::filesystem::path const& folder)
    {
        if (!folder.is_absolute())
            return fail("Cannot allow {}: not an absolute path", quoted_path(folder));
        std::lock_guard lock(m_mutex);
        if (!m_scope)
            return fail(std::string(STOPPING));
        m_scope->allow_library(folder);
        return {};
    }

    void refuse_places(platform::AssetScope::PlacesSource places)
    {
        std::lock_guard lock(m_mutex);
        if (m_scope)
            m_scope->refuse_places(std::move(places));
    }

    void disconnect()
    {
        std::lock_guard lock(m_mutex);
        m_events = nullptr;
        m_scope = nullptr;
    }

private:
    std::mutex m_mutex;
    platform::EventHub* m_events;
    platform::AssetScope* m_scope;
};

struct QuitState {
    int code { 0 };
    QuitKind kind { QuitKind::Exit };
};

}

std::optional<int> run_desktop(Runtime& runtime, shell::DesktopLaunch launch)
{
    auto names_display = [](char const* variable) {
        char const* value = std::getenv(variable);
        return value && *value;
    };
    if (!names_display("DISPLAY") && !names_display("WAYLAND_DISPLAY"))
        return std::nullopt;
    g_set_prgname(std::string(platform::app::PACKAGE_NAME).c_str());
    g_set_application_name(std::string(platform::app::PRODUCT_NAME).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::nullopt;

    // The application has claimed its data folder already: later launches come through its channel. Links given
    // to this launch are routed once setup is done and the page listens (LaunchLinks).
    auto* channel = launch.instance;
    auto folder = icon_folder();
    std::vector<std::string> const arguments(launch.argv.begin() + (launch.argv.empty() ? 0 : 1), launch.argv.end());

    auto data_dir = platform::application_data_dir();
    if (!data_dir) {
        print_error("Failed to setup app: " + data_dir.error());
        return 1;
    }

    MainThreadQueue main;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    QuitState quit;
    auto request_quit = [&main, &quit, loop](int code, QuitKind kind) {
        main.post([&quit, loop, code, kind] {
            quit = { code, kind };
            g_main_loop_quit(loop);
        });
    };

    // The asset server outlives this function while a file it reads on the runtime is still being served.
    struct Assets {
        platform::AssetScope scope;
        platform::AssetServer server { platform::embedded_assets(), scope };
    };
    auto assets = std::make_shared<Assets>();
    auto& scope = assets->scope;
    scope.allow_directory(*data_dir);
    platform::EventHub events;

    std::unique_ptr<DesktopWindow> window;
    shell::DeepLinkActions deep_links {
        .show_main_window = [&window] { shell::show_main_window(window.get()); },
        .emit = [&events](std::string event, nlohmann::ordered_json payload) {
            events.emit(std::move(event), std::move(payload));
        },
        .consume_login_state = [](std::string const& link) { return auth::consume_login_state(link); },
        .start_login_completion =
            [&runtime, complete = launch.complete_login](std::string link) {
                if (complete)
                    runtime.spawn([complete, link = std::move(link)] { complete(link); });
            },
        .write_error_line = {},
    };
    // The deep-link listener runs on the main thread.
    shell::LaunchLinks launch_links(shell::deep_links_in_arguments(arguments), [&main, &deep_links](Json delivery) {
        main.post([&deep_links, delivery = std::move(delivery)] { shell::route_deep_link_delivery(delivery, deep_links); });
    });
    platform::AppUpdater updater;
    GtkPlatformServices services(
        main, [&window] { return window ? window->gtk_window() : nullptr; }, request_quit, updater);
    platform::Bridge bridge(std::move(launch.commands), services, events, scope, runtime);
    bridge.set_deep_link_source([&launch_links] { return launch_links.current(); });

    std::unique_ptr<DesktopTestHooks> test_hooks;
    auto created = DesktopWindow::create({
        .assets = std::shared_ptr<platform::AssetServer const>(assets, &assets->server),
        .main = &main,
        .runtime = &runtime,
        .data_dir = *data_dir,
        .open_external =
            [&services](std::string const& url) {
                if (auto opened = services.open_url(url); !opened)
                    print_error("opener: " + opened.error());
            },
        .emit = [&events](std::string event, nlohmann::ordered_json payload) {
            events.emit(std::move(event), std::move(payload));
        },
        .page_loaded =
            [&test_hooks] {
                if (test_hooks)
                    test_hooks->page_loaded();
            },
        .navigation_refused =
            [&test_hooks](std::string const& uri) {
                if (test_hooks)
                    test_hooks->navigation_refused(uri);
            },
    });
    if (!created) {
        print_error("Failed to setup app: " + created.error());
        return 1;
    }
    window = std::move(*created);
    ScriptMessageTransport transport(bridge, *window, main);

    std::size_t routed_launches = 0;
    auto connection = std::make_shared<ConnectionTarget>(events, scope);
    std::unique_ptr<TrayIcon> tray;
    auto build_tray = [&]() -> Result<void> {
        tray = TRY(TrayIcon::create(folder.value_or(*data_dir), [&window, &request_quit](std::string_view item_id) {
            switch (shell::tray_menu_command(item_id)) {
            case shell::TrayCommand::ShowMainWindow:
                shell::show_main_window(window.get());
                break;
            case shell::TrayCommand::Quit:
                request_quit(0, QuitKind::Exit);
                break;
            case shell::TrayCommand::Nothing:
                break;
            }
        }));
        return {};
    };

    // Later launches: without links the user opens the application again; with links they are routed.
    auto listen_to_later_launches = [&] {
        if (!channel)
            return;
        channel->start([&main, &window, &deep_links, &routed_launches](shell::LaunchRequest request) {
            main.post([&window, &deep_links, &routed_launches, request = std::move(request)] {
                if (request.links.empty()) {
                    shell::show_main_window(window.get());
                    return;
                }
                ++routed_launches;
                shell::route_deep_link_delivery(Json(request.links), deep_links);
            });
        });
    };

    // Once the main loop is ready, as the first thing it does: the window opens, then setup runs. Messages from
    // the page wait for the main loop, so no command arrives before setup is done.
    main.post([&] {
        window->open();
        if (launch.setup) {
            bool set_up = launch.setup({
                .emit = [connection](std::string event,
                            nlohmann::ordered_json payload) { connection->emit(std::move(event), std::move(payload)); },
                .allow_asset_directory
                = [connection](std::filesystem::path const& folder) { return connection->allow_directory(folder); },
                .refuse_asset_places = [connection](auto places) { connection->refuse_places(std::move(places)); },
            });
            if (!set_up) {
                request_quit(1, QuitKind::Exit);
                return;
            }
        }
        launch_links.setup_done();
        if (auto built = build_tray(); !built) {
            print_error("Failed to setup app: " + built.error());
            request_quit(1, QuitKind::Exit);
            return;
        }
        listen_to_later_launches();
        test_hooks = DesktopTestHooks::start_if_enabled({
            .window = window.get(),
            .tray = tray.get(),
            .state =
                [&routed_launches, &launch_links] {
                    return Json { { "routedLaunches", routed_launches }, { "launchLinksRouted", launch_links.routed() } };
                },
        });
    });

    {
        StopSignalWatcher stop_signals([&request_quit] { request_quit(0, QuitKind::Exit); });
        g_main_loop_run(loop);
    }
    // A download in progress would hold the bridge, and so the exit, until it ends.
    updater.cancel();

    // Also after a failed setup: what setup started before it failed (the worker above all) must not outlive
    // the application.
    shell::ExitSequence(std::move(launch.exit_hooks)).run();

    // Later launches wait from here on until the application has ended, then start a new instance; calls still
    // waiting for the main thread are answered.
    if (channel)
        channel->stop_answering();
    connection->disconnect();
    test_hooks.reset();
    main.close();
    g_main_loop_unref(loop);
    tray.reset();
    window->hide();

    if (quit.kind == QuitKind::Restart)
        platform::exec_program_again(updater.installed_program(), shell::arguments_without_deep_links(launch.argv));
    return quit.code;
}

}
