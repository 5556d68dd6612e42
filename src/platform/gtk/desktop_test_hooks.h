#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/gtk/desktop_window.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/tray_icon.h"

namespace zolta::desktop {

struct DesktopTestTargets {
    DesktopWindow* window { nullptr };
    TrayIcon* tray { nullptr };
    // What "state" reports besides the window.
    std::function<nlohmann::json()> state;
};

// A control channel for the desktop smoke test, on standard input and output. It exists only in builds made
// with ZOLTA_TEST_HOOKS and only when the environment variable ZOLTA_TEST_HOOKS is "1". Each command is one
// line; each answer, and each report the application makes on its own, is one line beginning "zolta-test: ":
// - reports: "loaded" when the page has loaded; "window shown", "window hidden" when the window changes;
//   "refused URL" for each address the window kept out;
// - "state": the window's visibility, title, size and address, with the targets' own state;
// - "call {json}": posts {cmd, args} through the page's script message handler and answers the raw reply;
// - "watch NAME": records the events of that name that reach the page; "wait NAME": the first recorded;
// - "navigate URL": the page tries to go to an address;
// - "remember TEXT", "recall": keeps a text in the page's local storage, and reads it back;
// - "close": asks the window to close, as its close button does;
// - "tray ID": chooses a tray menu item;
// - "screenshot PATH": once the page has painted, saves the screen as PNG and counts its colours.
class DesktopTestHooks {
public:
    // Nothing unless this build and this start use the hooks.
    static std::unique_ptr<DesktopTestHooks> start_if_enabled(DesktopTestTargets targets);
    virtual ~DesktopTestHooks() = default;

    virtual void page_loaded() = 0;
    virtual void navigation_refused(std::string const& uri) = 0;
};

}
