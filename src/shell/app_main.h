#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "platform/command_registry.h"
#include "shell/app_handle.h"
#include "shell/window_events.h"

namespace zolta::shell {

class InstanceChannel;

// What the desktop shell needs to run the application in its window.
struct DesktopLaunch {
    // The program's command line, its name first.
    std::vector<std::string> argv;
    platform::CommandRegistry commands;
    ExitHooks exit_hooks;
    // The sign-in completion for a callback link that matched a pending sign-in.
    std::function<void(std::string const& link)> complete_login;
    // The setup sequence, to run once on the main thread when the window exists, with the shell's event and
    // asset-scope connection. False means it failed and wrote "Failed to setup app: ..."; the start then ends
    // with status 1. It runs at most once, however often it is called.
    std::function<bool(ShellConnection connection)> setup;
    // The data folder's single-instance channel, which this launch holds: the shell answers later launches
    // through it while it runs, and stops answering as it exits.
    InstanceChannel* instance { nullptr };
};

// Runs the application in a window and answers its exit status, or nothing, having done nothing, when no
// display can be opened.
using DesktopLauncher = std::function<std::optional<int>(Runtime& runtime, DesktopLaunch launch)>;

// The program: first claims the data folder, before anything else starts (one application per data folder: a
// launch that finds an instance running there hands its links over, prints that instance's interface line when
// it has one, and ends with status 0, or with status 1 when the instance does not answer). Then it builds the
// application context on its own thread (exit status 101 when that fails), the command table and the
// application handle, and runs in the desktop window where `desktop` can open one and the
// command line does not say --headless, else over the browser transport, printing "Zolta UI: {url}". SIGINT and
// SIGTERM end it as the tray's "quit" does: the exit sequence runs and the status is 0. A failed setup ends it
// with status 1.
int run_application(int argc, char** argv, DesktopLauncher const& desktop = {});

}
