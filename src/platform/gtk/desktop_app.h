#pragma once

#include <optional>

#include "core/runtime.h"
#include "shell/app_main.h"

namespace zolta::desktop {

// Runs the application with its window, tray and single-instance channel until it quits, and answers the exit
// status; it has the shape of the entry's desktop launcher. A later launch of the same user hands its links
// (or, without links, a request to show the window) to the running instance and ends at once with status 0.
// Answers nothing, having done nothing, when no display can be opened.
//
// Order: the window opens; once the main loop runs, the launch's setup runs on the main thread with the
// window's event and asset-scope connection; then the tray is built and later launches are routed (links held
// from before are not). A failed setup, or a tray that cannot be built, ends the start with status 1 and
// "Failed to setup app: ..." on standard error. The stop signals (SIGINT, SIGTERM), which every thread must
// block, quit as the tray's "quit" does; on quitting the launch's exit hooks run once, and a restart runs the
// program again in the same process.
std::optional<int> run_desktop(Runtime& runtime, shell::DesktopLaunch launch);

}
