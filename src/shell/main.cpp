#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/runtime.h"
#include "platform/browser_transport.h"
#include "platform/command_registry.h"
#include "platform/headless_ui.h"


int main(int argc, char** argv)
{
    // Block the stop signals before any thread starts, so every thread inherits the mask and the main thread
    // alone receives them through sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zolta::Runtime runtime;
    std::vector<std::string> arguments(argv, argv + argc);
    bool headless = std::find(arguments.begin() + 1, arguments.end(), "--headless") != arguments.end();
    zolta::platform::CommandRegistry commands;
    MUST(zolta::platform::add_platform_commands(commands));

    (void)headless;

    auto port = zolta::platform::ui_port_from_environment();
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().c_str());
        return 1;
    }
    zolta::platform::HeadlessUiOptions options;
    options.port = *port;
    options.request_quit = [] { kill(getpid(), SIGTERM); };
    auto ui = zolta::platform::HeadlessUi::start(runtime, std::move(commands), std::move(options));
    if (!ui) {
        std::fprintf(stderr, "Failed to serve the interface: %s\n", ui.error().c_str());
        return 1;
    }
    std::printf("Zolta UI: %s\n", (*ui)->url().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    // The interface goes first: its calls in progress need the runtime to finish.
    ui->reset();
    runtime.shutdown();
    return 0;
}
