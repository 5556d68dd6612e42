#include "shell/app_main.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "platform/browser_transport.h"
#include "platform/headless_ui.h"
#include "platform/restart.h"
#include "shell/app_deep_links.h"
#include "shell/background_tasks.h"
#include "shell/commands/command_domains.h"
#include "shell/context_thread.h"
#include "shell/detached_program.h"
#include "shell/exit_deadline.h"
#include "shell/login_item.h"
#include "shell/setup.h"
#include "state/app_paths.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"

namespace zolta::shell {

namespace {

void print_error(std::string const& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

sigset_t stop_signal_set()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

std::shared_ptr<LoginItem> current_login_item()
{
    auto entry = AutostartEntry::for_current_user();
    if (!entry)
        return std::make_shared<UnavailableLoginItem>(entry.error());
    return std::make_shared<AutostartEntry>(std::move(*entry));
}

ExitHooks exit_hooks_for(AppHandle& app, std::stop_source& worker_calls, ExitDeadline& deadline)
{
    return {
        .stop_work =
            [&worker_calls, &deadline] {
                deadline.arm();
                // Every wait on the worker carries this stop, wherever it waits: REST handlers and streams, the
                // gateway, commands, runs and background tasks.
                worker_calls.request_stop();
            },
        .clear_runtime_handoff =
            [&app] {
                // The window and its transport go away after the exit; nothing is sent to them from here on.
                app.connect_shell({});
                clear_runtime_handoff();
            },
        .worker_state_registered = [&app] { return app.worker_state() != nullptr; },
        .log_worker_event =
            [&app](std::string_view message) {
                if (auto state = app.worker_state())
                    log_worker_event(*state, message);
            },
        .reap_worker =
            [&app] {
                // Nothing may start a worker again once it is stopped: the supervisor and the start-up task
                // end first.
                app.stop_background_tasks();
                if (auto state = app.worker_state())
                    reap_worker(*state);
            },
    };
}

// The setup sequence runs once, whichever shell asks for it first.
class OnceSetup {
public:
    OnceSetup(AppHandle& app, SetupServices services)
        : m_app(app)
        , m_services(std::move(services))
    {
    }

    bool run(ShellConnection connection)
    {
        m_app.connect_shell(std::move(connection));
        if (!m_outcome)
            m_outcome = setup_application(m_app, m_services);
        return *m_outcome;
    }

private:
    AppHandle& m_app;
    SetupServices m_services;
    std::optional<bool> m_outcome;
};

}

int run_application(int argc, char** argv, DesktopLauncher const& desktop)
{
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait receives them.
    auto stop_signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto context = build_context_on_thread(build_application_context, print_error);
    if (context != ContextOutcome::Built)
        return CONTEXT_FAILURE_EXIT_STATUS;

    std::vector<std::string> arguments(argv, argv + argc);
    bool headless = std::find(arguments.begin() + std::min<std::ptrdiff_t>(1, std::ssize(arguments)), arguments.end(),
                        "--headless")
        != arguments.end();

    Runtime runtime;
    AppHandle app(runtime,
        {
            .login_item = current_login_item(),
            .start_program = [&runtime](std::vector<std::string> const& program) {
                return start_detached_program(runtime, program);
            },
        });

    CommandBindings bindings;
    bind_all_commands(bindings);
    auto commands = build_command_registry(app, bindings);
    if (!commands) {
        print_error("Failed to setup app: " + commands.error());
        return 1;
    }

    SetupServices services;
    services.create_worker_state = [] { return WorkerState::create(AppPaths::for_current_process()); };
    OnceSetup setup(app, std::move(services));

    // The stop of every wait on the worker, requested as the exit begins.
    std::stop_source worker_calls;
    set_worker_calls_stop(worker_calls.get_token());
    ExitDeadline deadline([&app] {
        if (auto state = app.worker_state())
            reap_worker(*state);
    });

    // Ends the process's own work: the tasks hold the application handle, so they stop before it goes, and
    // no worker outlives the application, whichever way it ends (stopping a stopped worker does nothing).
    auto finish = [&runtime, &app, &worker_calls, &deadline](int status) {
        worker_calls.request_stop();
        app.stop_background_tasks();
        if (auto state = app.worker_state())
            reap_worker(*state);
        runtime.shutdown();
        deadline.disarm();
        return status;
    };

    if (desktop && !headless) {
        DesktopLaunch launch {
            .argv = arguments,
            .commands = *commands,
            .exit_hooks = exit_hooks_for(app, worker_calls, deadline),
            .complete_login = [&app](std::string const& link) { complete_login_from_link(app, link); },
            .setup = [&setup](ShellConnection connection) { return setup.run(std::move(connection)); },
        };
        if (auto status = desktop(runtime, std::move(launch)))
            return finish(*status);
    }

    auto port = platform::ui_port_from_environment();
    if (!port) {
        print_error(port.error());
        return finish(1);
    }
    // Links given on the command line are routed once setup is done and the page listens.
    std::vector<std::string> const launch_arguments(arguments.begin() + std::min<std::ptrdiff_t>(1, std::ssize(arguments)),
        arguments.end());
    LaunchLinks launch_links(deep_links_in_arguments(launch_arguments),
        [actions = windowless_deep_link_actions(app, runtime)](nlohmann::json delivery) {
            route_deep_link_delivery(delivery, actions);
        });
    std::atomic<bool> restart_requested { false };
    platform::HeadlessUiOptions options;
    options.port = *port;
    options.request_quit = [] { kill(getpid(), SIGTERM); };
    options.request_restart = [&restart_requested] {
        restart_requested = true;
        kill(getpid(), SIGTERM);
    };
    options.current_deep_links = [&launch_links] { return launch_links.current(); };
    auto ui = platform::HeadlessUi::start(runtime, std::move(*commands), std::move(options));
    if (!ui) {
        print_error("Failed to serve the interface: " + ui.error());
        return finish(1);
    }
    auto& shell = **ui;
    bool set_up = setup.run({
        .emit = [&shell](std::string event, nlohmann::ordered_json payload) {
            shell.events().emit(std::move(event), std::move(payload));
        },
        .allow_asset_directory = [&shell](std::filesystem::path const& folder) -> Result<void> {
            shell.asset_scope().allow_directory(folder);
            return {};
        },
        .show_folder = [&shell](std::filesystem::path const& folder) { return shell.platform().open_path(folder); },
    });
    if (!set_up) {
        app.connect_shell({});
        ui->reset();
        return finish(1);
    }
    launch_links.setup_done();
    std::printf("Zolta UI: %s\n", shell.url().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    ExitSequence(exit_hooks_for(app, worker_calls, deadline)).run();
    auto installed_program = shell.updater().installed_program();
    // The interface goes first: its calls in progress need the runtime to finish.
    ui->reset();
    int status = finish(0);
    if (restart_requested)
        platform::exec_program_again(installed_program, arguments_without_deep_links(arguments));
    return status;
}

}
