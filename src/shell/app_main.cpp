#include "shell/app_main.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <variant>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "core/exit_stop.h"
#include "core/files.h"
#include "core/text.h"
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
#include "shell/single_instance.h"
#include "state/app_paths.h"
#include "state/stale_temporaries.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"

namespace zolta::shell {

namespace {

void print_error(std::string const& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The one line a start without a window prints: scripts and people take the interface's address from it.
void print_interface_address(std::string const& url)
{
    std::printf("Zolta UI: %s\n", url.c_str());
    std::fflush(stdout);
}

// A restart the page asked for. The program to start again is taken when it is asked for, so the restart
// happens whichever way the exit ends: in order, or when the exit overruns its deadline and the process ends
// itself.
class RestartOrder {
public:
    void request(std::optional<std::filesystem::path> program)
    {
        std::lock_guard lock(m_mutex);
        m_requested = true;
        m_program = std::move(program);
    }

    // Starts the program again in this process's place when a restart was asked for; returns otherwise.
    void carry_out(std::vector<std::string> const& arguments) const
    {
        std::optional<std::filesystem::path> program;
        {
            std::lock_guard lock(m_mutex);
            if (!m_requested)
                return;
            program = m_program;
        }
        platform::exec_program_again(program, arguments_without_deep_links(arguments));
    }

private:
    mutable std::mutex m_mutex;
    bool m_requested { false };
    std::optional<std::filesystem::path> m_program;
};

std::vector<std::string> launch_arguments_of(std::vector<std::string> const& arguments)
{
    return { arguments.begin() + std::min<std::ptrdiff_t>(1, std::ssize(arguments)), arguments.end() };
}

// This launch's claim on its data folder, which comes before anything else starts (the worker, the servers,
// the interface, the start-up clean-up), so that two applications never share one folder. Answers the channel
// of the instance this launch becomes, or the exit status of a launch that ends here: 0 once the running
// instance took its links over, 1 when the folder cannot be claimed nor its instance reached.
std::variant<std::unique_ptr<InstanceChannel>, int> claim_data_folder(std::vector<std::string> const& arguments,
    sigset_t const& stop_signals)
{
    auto folder = resolve_app_data_dir();
    if (!folder) {
        print_error("Failed to setup app: Cannot resolve app data dir: " + folder.error());
        return 1;
    }
    // Created here, before the claim needs it, so that a folder that cannot be made is reported as setup would
    // report it, with its path, rather than as a failed claim.
    if (auto made = make_directories(*folder); !made) {
        print_error(fmt::format("Failed to setup app: Cannot create app data dir {}: {}", quoted_path(*folder), made.error()));
        return 1;
    }
    // A launch that waits for a busy instance has started nothing yet: SIGINT and SIGTERM may end it at once.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    auto claimed = InstanceChannel::claim_or_hand_over(*folder,
        LaunchRequest { deep_links_in_arguments(launch_arguments_of(arguments)) });
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    if (!claimed) {
        print_error("Zolta: " + claimed.error());
        return 1;
    }
    if (claimed->channel)
        return std::move(claimed->channel);
    if (claimed->reply.interface_url)
        print_interface_address(*claimed->reply.interface_url);
    return 0;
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
                    log_worker_exit(*state, message);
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

    std::vector<std::string> arguments(argv, argv + argc);
    auto claimed = claim_data_folder(arguments, stop_signals);
    if (auto const* status = std::get_if<int>(&claimed))
        return *status;
    // Declared before everything the application starts, so that the folder stays claimed until all of it has
    // ended.
    auto instance = std::move(std::get<std::unique_ptr<InstanceChannel>>(claimed));

    auto context = build_context_on_thread(build_application_context, print_error);
    if (context != ContextOutcome::Built)
        return CONTEXT_FAILURE_EXIT_STATUS;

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

    // The stop of every wait on the worker, requested as the exit begins; reads and parses of documents from
    // outside, and their waits for memory, end with it too.
    std::stop_source worker_calls;
    set_worker_calls_stop(worker_calls.get_token());
    set_exit_stop(worker_calls.get_token());
    RestartOrder restart;
    ExitDeadline deadline([&app, &restart, &arguments] {
        if (auto state = app.worker_state())
            reap_worker(*state);
        restart.carry_out(arguments);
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
            .instance = instance.get(),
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
    auto const deep_link_actions = windowless_deep_link_actions(app, runtime);
    LaunchLinks launch_links(deep_links_in_arguments(launch_arguments_of(arguments)),
        [&deep_link_actions](nlohmann::json delivery) { route_deep_link_delivery(delivery, deep_link_actions); });
    // The interface, once it is served: a restart takes the program an update installed from its updater.
    std::atomic<platform::HeadlessUi*> served_ui { nullptr };
    platform::HeadlessUiOptions options;
    options.port = *port;
    options.request_quit = [] { kill(getpid(), SIGTERM); };
    options.request_restart = [&restart, &served_ui] {
        auto* ui = served_ui.load();
        restart.request(ui ? ui->updater().installed_program() : std::nullopt);
        kill(getpid(), SIGTERM);
    };
    options.current_deep_links = [&launch_links] { return launch_links.current(); };
    options.start_program = [&app](std::vector<std::string> const& argv) { return app.start_program(argv); };
    // Without a window the pages are tabs that come and go: each holds what it took of the application's
    // requests while its event stream is open.
    app.page_leases().track_pages();
    options.page_stream = [&app](std::string_view page) { return app.page_leases().page_stream_opened(page); };
    // Answers the page reads slowly wait beside the REST API's, under the same bound.
    if (auto state = app.worker_state())
        options.answer_spool_folder = state->app_data_dir() / state::INCOMING_BODIES_FOLDER;
    auto ui = platform::HeadlessUi::start(runtime, std::move(*commands), std::move(options));
    if (!ui) {
        print_error("Failed to serve the interface: " + ui.error());
        return finish(1);
    }
    auto& shell = **ui;
    served_ui = &shell;
    bool set_up = setup.run({
        .emit = [&shell](std::string event, nlohmann::ordered_json payload) {
            shell.events().emit(std::move(event), std::move(payload));
        },
        .allow_asset_directory = [&shell](std::filesystem::path const& folder) -> Result<void> {
            shell.asset_scope().allow_library(folder);
            return {};
        },
        .refuse_asset_places = [&shell](auto places) { shell.asset_scope().refuse_places(std::move(places)); },
        .show_folder = [&shell](std::filesystem::path const& folder) { return shell.show_folder(folder); },
        .open_file = [&shell](std::filesystem::path const& file) { return shell.open_file(file); },
        .open_url = [&shell](std::string const& url) { return shell.open_url(url); },
    });
    if (!set_up) {
        app.connect_shell({});
        ui->reset();
        return finish(1);
    }
    launch_links.setup_done();
    // Later launches hand their links over to this instance and print its address; with no window, one without
    // links has nothing to show.
    instance->start(
        [&deep_link_actions](LaunchRequest request) {
            if (!request.links.empty())
                route_deep_link_delivery(nlohmann::json(request.links), deep_link_actions);
        },
        LaunchReply { shell.url() });
    print_interface_address(shell.url());

    int received = 0;
    sigwait(&stop_signals, &received);
    // The folder stays claimed until the exit is over; later launches wait for it meanwhile.
    instance->stop_answering();
    ExitSequence(exit_hooks_for(app, worker_calls, deadline)).run();
    // The interface goes first: its calls in progress need the runtime to finish.
    served_ui = nullptr;
    ui->reset();
    int status = finish(0);
    restart.carry_out(arguments);
    return status;
}

}
